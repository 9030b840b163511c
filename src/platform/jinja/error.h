#pragma once
#include <stdexcept>
#include <string>

namespace platform::jinja {

// Every syntax or runtime failure of a template. what() reads
// "name:line: message"; the parts are kept as fields too.
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string message, std::string template_name, int line)
      : std::runtime_error(format(message, template_name, line)),
        message_(std::move(message)),
        template_name_(std::move(template_name)),
        line_(line) {}
  // Not yet located: the renderer adds the template and line on the way out.
  explicit TemplateError(std::string message)
      : TemplateError(std::move(message), {}, 0) {}

  const std::string& message() const { return message_; }
  const std::string& template_name() const { return template_name_; }
  int line() const { return line_; }
  bool located() const { return line_ > 0 || !template_name_.empty(); }

 private:
  static std::string format(const std::string& m, const std::string& name,
                            int line) {
    if (name.empty() && line == 0) return m;
    return name + ":" + std::to_string(line) + ": " + m;
  }
  std::string message_;
  std::string template_name_;
  int line_;
};

}  // namespace platform::jinja
