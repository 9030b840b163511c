#include "app/core/validation.h"

namespace novatrio {

namespace {

// C0 controls (but those `allowed`), DEL, and the C1 controls as UTF-8 (0xC2 0x80..0x9F).
bool has_control(std::string_view s, std::string_view allowed = {}) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && allowed.find(static_cast<char>(c)) == std::string_view::npos) || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> email_field_error(std::string_view label, std::string_view value) {
  if (!has_control(value)) return std::nullopt;
  return "Il campo «" + std::string(label) + "» contiene caratteri non ammessi.";
}

bool is_email_column(std::string_view column) { return column == "email" || column == "pec"; }

std::optional<std::string> text_field_error(std::string_view value) {
  if (!has_control(value, "\t\n\r")) return std::nullopt;
  return "Il testo contiene caratteri di controllo non ammessi.";
}

std::optional<std::string> column_text_error(std::string_view column, std::string_view value) {
  if (is_email_column(column)) return email_field_error(column, value);
  return text_field_error(value);
}

}  // namespace novatrio
