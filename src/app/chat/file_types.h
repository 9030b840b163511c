#pragma once
// What a chat attachment may be: the media types accepted as declared, and
// the everyday files of a law office (signed documents, PEC and Outlook
// messages, Markdown notes) that are accepted only when their content is
// what their type says.
#include <cstddef>
#include <string>
#include <string_view>

namespace novatrio::chat {

// How many first bytes of a file its content check reads.
inline constexpr std::size_t kContentHeadBytes = 8192;

struct AttachmentType {
  enum class Verdict {
    accepted,
    type_refused,
    content_refused
  };
  Verdict verdict = Verdict::type_refused;
  // When accepted: the media type the attachment is stored and sent with.
  std::string media_type;
  // When the content was refused: the extension of the type it failed (".p7m").
  std::string extension;
};

// The verdict on an upload from its declared media type (in lower case), its
// file name and the first kContentHeadBytes of its content. The general
// types pass on their declared type alone. An office type passes when its
// content matches, declared with its own media type or, as a browser that
// knows no type for the file declares it, as application/octet-stream with
// the type's extension.
AttachmentType classify_attachment(std::string_view declared, std::string_view filename, std::string_view head);

}  // namespace novatrio::chat
