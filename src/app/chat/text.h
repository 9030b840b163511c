#pragma once
// The text rules of chat messages: what counts as blank around a message,
// how long a message may be, and which names a message mentions.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace novatrio::chat {

// The text without the white space around it (Unicode white space, as a
// message typed on any keyboard may carry).
std::string trim_message(std::string_view text);

// The longest message text kept, in characters (code points), counted
// once trimmed; a longer one is refused with kMessageTooLong and nothing
// is stored.
inline constexpr std::size_t kMaxMessageChars = 16000;
inline constexpr const char* kMessageTooLong = "Messaggio troppo lungo (massimo 16.000 caratteri)";
bool message_too_long(std::string_view text);

// The names mentioned in a message, in order of appearance: an at sign at
// the start or after a character that is no letter, digit or underscore
// (so an e-mail address mentions nobody), then a run of letters (any
// script, accented ones and combining accents included: "Niccolò"), and a
// second run when only white space stands between them, joined by one
// blank ("@Mario  Rossi" gives "Mario Rossi"). Any other character ends a
// run.
std::vector<std::string> extract_mentions(std::string_view text);

// The form in which a mentioned name and a member's name are compared:
// composed (NFC) and case-folded, so "@NICCOLÒ" names Niccolò however
// either was typed.
std::string mention_key(std::string_view name);

}  // namespace novatrio::chat
