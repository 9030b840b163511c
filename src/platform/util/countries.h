#pragma once
// ISO 3166-1 alpha-2 country codes, and which of them are European Union
// members (for the VAT rules that tell a member state from the rest).
#include <span>
#include <string>
#include <string_view>

namespace platform::util {

// Every officially assigned code, in alphabetical order.
std::span<const std::string_view> iso_country_codes();
// `code` is one of them, exactly (two capital letters).
bool is_iso_country(std::string_view code);
// `code` names a member state of the European Union.
bool is_eu_country(std::string_view code);

}  // namespace platform::util
