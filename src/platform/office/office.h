#pragma once
// Word-processor documents filled from data: DOCX templates rendered with the
// template engine, ODT templates filled by plain placeholder replacement.
//
//   jinja::Environment env;  // its caps bound every render
//   std::string docx = office::render_docx(template_bytes, env, context);
//   std::string odt = office::fill_odt(template_bytes, {{"{{ oggi_it }}", "01/02/2025"}});
//
// Templates come from outside: a document is bounded as a whole (the
// DocumentLimits over all its parts), and values are written as XML can
// hold them (a line break pasted from Word becomes the format's own).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/jinja/environment.h"
#include "platform/jinja/value.h"

namespace platform::office {

// The file is not a package of the expected kind (not a ZIP, main part
// missing, XML that does not parse). what() is Italian, for the user.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A template the engine cannot process. what() is the Italian explanation,
// naming the tag and where it stands.
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string message, std::string part, std::string place, std::string tag, std::string detail)
      : std::runtime_error(std::move(message)),
        part(std::move(part)),
        place(std::move(place)),
        tag(std::move(tag)),
        detail(std::move(detail)) {}
  std::string part;    // "word/document.xml"
  std::string place;   // "nel corpo del documento, paragrafo 3"
  std::string tag;     // the tag as typed; empty when no single tag is to blame
  std::string detail;  // the engine's own message
};

// What filling one document may cost, over every part it fills together.
// Past a limit the document is refused with a TemplateError.
struct DocumentLimits {
  // Inflated size of any one part read, refused before it is parsed: a
  // part costs some twenty times its size to fill when dense with tags.
  std::uint64_t max_part_bytes = std::uint64_t(8) << 20;
  // Parts filled, each counted once however often the package lists it.
  std::size_t max_parts = 256;
  // Bytes written into the parts filled.
  std::size_t max_output = std::size_t(64) << 20;
  // DOCX: loop iterations, macro calls and template inclusions.
  std::size_t max_steps = 10'000'000;
  // Processor time of the thread filling the document.
  std::chrono::milliseconds max_cpu = std::chrono::seconds(10);
};

// Renders the main part, headers, footers, footnotes and endnotes of a DOCX
// with `env`, values XML-escaped. Tags typed across runs are joined first;
// a paragraph or table row that holds nothing but control tags ({% %},
// {# #}) gives way to them, so a loop in its own row repeats the rows between.
// The environment's caps still bound each part's render.
std::string render_docx(std::string_view docx, const jinja::Environment& env, const jinja::Value& context,
                        const DocumentLimits& limits = {});

// Placeholder text (exactly as typed) and the plain value that replaces it.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// Replaces every placeholder in the content, styles (headers and footers)
// and metadata of an ODT, values XML-escaped; a placeholder split across
// spans is joined into its first span first. Anything else stays as written.
std::string fill_odt(std::string_view odt, const Replacements& values, const DocumentLimits& limits = {});

}  // namespace platform::office
