#pragma once
// Checks of typed values shared by every writer that stores them: the
// forms, the REST interface and the imports.
#include <optional>
#include <string>
#include <string_view>

namespace novatrio {

// An e-mail field (a person's, a user's, a mail account's sender) must not
// carry line breaks or other control characters: the value ends up in SMTP
// commands and mail headers. Returns the message for the field labelled
// `label`, or nothing when the value is acceptable.
std::optional<std::string> email_field_error(std::string_view label, std::string_view value);

// Columns whose text is an e-mail address.
bool is_email_column(std::string_view column);

// Any other text field: tabs and line breaks are text, but the other control
// characters (Word's line break U+000B pasted into a form, a bell) cannot be
// written into the documents made from the record. The message is meant to
// be shown beside the field.
std::optional<std::string> text_field_error(std::string_view value);

// The check a column's text goes through: the e-mail one (labelled with the
// column's name) or the text one.
std::optional<std::string> column_text_error(std::string_view column, std::string_view value);

}  // namespace novatrio
