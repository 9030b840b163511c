#pragma once
// Splits a template source into text and tag tokens, applying whitespace
// control (-, +, trim_blocks, lstrip_blocks) and raw blocks on the way.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jinja {

enum class Tok : std::uint8_t {
  Text,
  VarBegin,
  VarEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Int,
  Float,
  Op,
  Eof
};

struct Token {
  Tok type;
  int line;
  std::string text;  // text, name, operator or unescaped string
  std::int64_t i = 0;
  double d = 0;
};

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

// Throws TemplateError (with `name` and line) on malformed input.
std::vector<Token> tokenize(std::string_view source, std::string_view name,
                            const LexOptions& opt);

}  // namespace platform::jinja
