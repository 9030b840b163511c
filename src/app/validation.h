#pragma once
// Checks of typed values shared by the forms that store them.
#include <optional>
#include <string>
#include <string_view>

namespace novatrio {

// An e-mail field (a person's, a user's, a mail account's sender) must not
// carry line breaks or other control characters: the value ends up in SMTP
// commands and mail headers. Returns the message for the field labelled
// `label`, or nothing when the value is acceptable.
std::optional<std::string> email_field_error(std::string_view label, std::string_view value);

}  // namespace novatrio
