#pragma once
// The process's log. Every line goes out in one write(2) of its own, so
// lines from different threads never interleave and no stream lock is held
// while writing. Tests may redirect the lines with set_log_sink.
#include <functional>
#include <string>
#include <string_view>

namespace platform::util {

enum class LogLevel {
  debug,
  info,
  warning,
  error
};

// "[DEBUG] ", "[INFO] ", "[WARNING] ", "[ERROR] ".
std::string_view log_prefix(LogLevel level);

// The level a line's prefix names; info for a line without one.
LogLevel log_level_of(std::string_view line);

// Writes the line as it stands, a newline added.
void log_line(LogLevel level, std::string_view line);
// Writes the level's prefix, then the text.
void log(LogLevel level, std::string_view text);
inline void log_debug(std::string_view text) { log(LogLevel::debug, text); }
inline void log_info(std::string_view text) { log(LogLevel::info, text); }
inline void log_warning(std::string_view text) { log(LogLevel::warning, text); }
inline void log_error(std::string_view text) { log(LogLevel::error, text); }

// Receives each whole line, without its newline.
using LogSink = std::function<void(LogLevel, std::string_view line)>;
// Sends every line to the sink from now on (an empty one: standard output,
// the default); returns the sink it replaces.
LogSink set_log_sink(LogSink sink);

}  // namespace platform::util
