#pragma once
// The engine's entry point: options, filters, tests, globals and a cache of
// compiled templates shared by every thread that renders.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/jinja/value.h"

namespace platform::jinja {

using FilterFn = std::function<Value(const Value& input, Positional args, Keywords kwargs)>;
using TestFn = std::function<bool(const Value& input, Positional args, Keywords kwargs)>;

struct Options {
  // Folder that `render(name)`, extends, include and import load from.
  std::filesystem::path template_dir{};
  // nullopt: on for names ending .html, .htm or .xml, off otherwise.
  std::optional<bool> autoescape{};
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
  // Recompile a cached template when its file's mtime changed.
  bool auto_reload = false;
  // Caps of one render, so that a template cannot exhaust the server: the
  // bytes it writes (into the output and into the buffers of macros,
  // captured blocks and filters, so at least its output), and the size of
  // any one string or list an operation builds. Past a cap the render fails
  // with a TemplateError of kind limit. 0 turns a cap off.
  std::size_t max_output = std::size_t(64) << 20;
  std::size_t max_value = std::size_t(16) << 20;
  // Loop iterations, macro calls and template inclusions of one render,
  // which bound its time (nested loops, macros calling themselves twice).
  std::size_t max_steps = 10'000'000;
};

class Template;  // compiled; opaque

class Environment {
 public:
  explicit Environment(Options options = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Configure before rendering: these are not synchronised with renders.
  void add_filter(std::string name, FilterFn fn);
  void add_test(std::string name, TestFn fn);
  void add_global(std::string name, Value value);
  // A source held in memory; found before the folder.
  void add_template(std::string name, std::string source);

  // `context` is a Map (or None for an empty one). Thread-safe.
  std::string render(std::string_view name, const Value& context = {}) const;
  // A one-off source; autoescape is off unless asked for.
  std::string render_string(std::string_view source, const Value& context = {},
                            std::string_view name = "<string>",
                            bool autoescape = false) const;

  // Loads through the cache (compiling at most once per version).
  std::shared_ptr<const Template> get_template(std::string_view name) const;
  // nullptr when there is no such template (other errors still throw).
  std::shared_ptr<const Template> find_template(std::string_view name) const;
  std::shared_ptr<const Template> compile(std::string_view source,
                                          std::string_view name,
                                          bool autoescape) const;
  std::string render(const Template& tmpl, const Value& context = {}) const;

  bool autoescape_for(std::string_view name) const;
  const Options& options() const;
  void clear_cache();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::jinja
