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

// Why a document could not be filled. The caller words it for its users
// from the cause and the facts the error carries, named beside each cause.
enum class Cause {
  // PackageError: the file is not a package of the expected kind.
  not_docx,           // not a ZIP, or no content types
  docx_without_body,  // no main part among the content types
  docx_damaged,       // the archive failed while it was read or written
  not_odt,            // not a ZIP, or no content.xml
  xml_invalid,        // where.part does not parse
  xml_dtd,            // where.part declares a DTD
  xml_too_deep,       // where.part nests elements past `limit` levels
  unprocessable,      // the part holds every character the tag marks could use
  // TemplateError: a template the engine cannot process.
  too_many_parts,    // more than `limit` parts to fill
  part_too_large,    // where.part inflates past `limit` bytes
  syntax,            // a tag does not parse; detail
  undefined,         // name: what is neither a group nor a value (empty when unknown)
  limit,             // the render or the document passed a limit; detail
  runtime,           // an operation failed while rendering; detail
  unclosed_tag,      // tag: the tag as far as typed, opened and not closed in its paragraph
  broken_structure,  // condition or loop tags enclose incomplete parts of where.part
};

// The parts of a document as the person who wrote it knows them.
enum class Section {
  none,
  body,         // DOCX main part
  header,       // DOCX, one per part
  footer,       // DOCX, one per part
  footnotes,    // DOCX
  endnotes,     // DOCX
  text,         // ODT content.xml
  page_styles,  // ODT styles.xml: headers and footers
  properties,   // ODT meta.xml
};

// Where a fault stands.
struct Place {
  std::string part;  // "word/document.xml"; empty when no one part is at fault
  Section section = Section::none;
  int paragraph = 0;  // 1-based, in the part; 0 when no one paragraph is
};

// A document that could not be filled. what() is an English summary for
// the log; the fields are what a message for users is made of.
class Error : public std::runtime_error {
 public:
  Error(Cause cause, Place where, const std::string& summary)
      : std::runtime_error(summary), cause(cause), where(std::move(where)) {}
  Cause cause;
  Place where;
  std::string tag;          // the tag as typed; empty when no single tag is to blame
  std::string name;         // Cause::undefined
  std::uint64_t limit = 0;  // Cause::xml_too_deep, too_many_parts, part_too_large
  // The engine's own message (syntax, limit, runtime); a syntax error's
  // without the line numbers of the prepared source, which mean nothing
  // outside it.
  std::string detail;
};

// The file is not a package of the expected kind (not a ZIP, main part
// missing, XML that does not parse).
class PackageError : public Error {
 public:
  using Error::Error;
};

// A template the engine cannot process, naming the tag and where it stands.
class TemplateError : public Error {
 public:
  using Error::Error;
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
