#pragma once
// Turns one XML part of a DOCX into template source: tags typed across runs
// joined, paragraphs and rows holding only control tags replaced by those
// tags, every other brace pair of the XML made literal, and each tag on a
// line of its own so that an engine error points at exactly one tag.
#include <string>
#include <string_view>
#include <vector>

#include "platform/office/office.h"

namespace platform::office::detail {

struct DocxTag {
  std::string typed;  // as the user typed it (quotes and spaces made plain)
  int paragraph = 0;  // 1-based, in document order
  int line = 0;       // line of the source where the tag starts
};

struct PreparedPart {
  std::string source;
  std::vector<DocxTag> tags;  // in source order
};

// Throws office::TemplateError for a tag that is opened and never closed in
// its paragraph, office::PackageError when the XML does not parse. `where`
// names the part and its section.
PreparedPart prepare_docx_part(std::string_view xml, const Place& where);

// The tag whose source starts on `line`, or the last one before it.
const DocxTag* tag_at_line(const PreparedPart& p, int line);

}  // namespace platform::office::detail
