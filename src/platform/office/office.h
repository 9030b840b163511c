#pragma once
// Word-processor documents filled from data: DOCX templates rendered with the
// template engine, ODT templates filled by plain placeholder replacement.
//
//   jinja::Environment env;  // its caps bound every render
//   std::string docx = office::render_docx(template_bytes, env, context);
//   std::string odt = office::fill_odt(template_bytes, {{"{{ oggi_it }}", "01/02/2025"}});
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

// Renders the main part, headers, footers, footnotes and endnotes of a DOCX
// with `env`, values XML-escaped. Tags typed across runs are joined first;
// a paragraph or table row that holds nothing but control tags ({% %},
// {# #}) gives way to them, so a loop in its own row repeats the rows between.
std::string render_docx(std::string_view docx, const jinja::Environment& env, const jinja::Value& context);

// Placeholder text (exactly as typed) and the plain value that replaces it.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// Replaces every placeholder in the content, styles (headers and footers)
// and metadata of an ODT, values XML-escaped; a placeholder split across
// spans is joined into its first span first. Anything else stays as written.
std::string fill_odt(std::string_view odt, const Replacements& values);

}  // namespace platform::office
