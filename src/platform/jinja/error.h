#pragma once
#include <stdexcept>
#include <string>

namespace platform::jinja {

// What went wrong, for callers that explain errors in their own words.
enum class ErrorKind {
  syntax,     // the source does not parse
  runtime,    // an operation failed while rendering
  undefined,  // an undefined name was used as an object, called or iterated
  limit,      // the render passed one of the environment's caps
};

// Every syntax or runtime failure of a template. what() reads
// "name:line: message"; the parts are kept as fields too.
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string message, std::string template_name, int line,
                ErrorKind kind = ErrorKind::runtime)
      : std::runtime_error(format(message, template_name, line)),
        message_(std::move(message)),
        template_name_(std::move(template_name)),
        line_(line),
        kind_(kind) {}
  // Not yet located: the renderer adds the template and line on the way out.
  explicit TemplateError(std::string message, ErrorKind kind = ErrorKind::runtime)
      : TemplateError(std::move(message), {}, 0, kind) {}

  const std::string& message() const { return message_; }
  const std::string& template_name() const { return template_name_; }
  int line() const { return line_; }
  ErrorKind kind() const { return kind_; }
  bool located() const { return line_ > 0 || !template_name_.empty(); }
  // The same error, placed.
  TemplateError at(std::string template_name, int line) const {
    return TemplateError(message_, std::move(template_name), line, kind_);
  }

 private:
  static std::string format(const std::string& m, const std::string& name,
                            int line) {
    if (name.empty() && line == 0) return m;
    return name + ":" + std::to_string(line) + ": " + m;
  }
  std::string message_;
  std::string template_name_;
  int line_;
  ErrorKind kind_;
};

}  // namespace platform::jinja
