#include "platform/util/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace platform::util {

namespace {

void write_stdout(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Read on every line, replaced only by tests: no lock on the way out.
std::atomic<std::shared_ptr<const LogSink>>& current_sink() {
  static std::atomic<std::shared_ptr<const LogSink>> sink;
  return sink;
}

}  // namespace

std::string_view log_prefix(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "[DEBUG] ";
    case LogLevel::info: return "[INFO] ";
    case LogLevel::warning: return "[WARNING] ";
    case LogLevel::error: return "[ERROR] ";
  }
  return "";
}

LogLevel log_level_of(std::string_view line) {
  for (auto level : {LogLevel::debug, LogLevel::warning, LogLevel::error})
    if (line.starts_with(log_prefix(level))) return level;
  return LogLevel::info;
}

void log_line(LogLevel level, std::string_view line) {
  if (auto sink = current_sink().load()) (*sink)(level, line);
  else write_stdout(line);
}

void log(LogLevel level, std::string_view text) {
  std::string line(log_prefix(level));
  line.append(text);
  log_line(level, line);
}

LogSink set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  auto previous = current_sink().exchange(std::move(next));
  return previous ? *previous : LogSink{};
}

}  // namespace platform::util
