#pragma once
// A template that could not be filled, in the words its user reads: the
// office layer reports the cause and where it stands, these are the texts.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/office/office.h"

namespace novatrio::formulario {

// what() is the Italian message of the 500 answer; a template error also
// names the part, where in it and the tag (each empty when not known).
class FillError : public std::runtime_error {
 public:
  explicit FillError(const std::string& message, std::string part = {}, std::string place = {}, std::string tag = {})
      : std::runtime_error(message), part(std::move(part)), place(std::move(place)), tag(std::move(tag)) {}
  std::string part;   // "word/document.xml"
  std::string place;  // "nel corpo del documento, paragrafo 3"
  std::string tag;    // the tag as typed
};

// "nel corpo del documento, paragrafo 3"; empty for no section.
std::string place_text(const platform::office::Place& where);

// The message for a document the office layer refused.
std::string message_of(const platform::office::Error& e);

// The refusal as the generation page shows it: a package error names no
// part, place or tag.
FillError worded(const platform::office::PackageError& e);
FillError worded(const platform::office::TemplateError& e);

}  // namespace novatrio::formulario
