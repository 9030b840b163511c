/*
 * Turns template names and sources into compiled templates and renders them. A render by name goes
 * through get_template and find_template, which look in the cache and otherwise take an in-memory
 * source or a file below the template folder and hand its text to compile. The mutex guards the
 * source and cache maps; the filter, test and global tables are written without it, so they must
 * be filled before threads render. The cache holds shared futures rather than finished templates,
 * so a thread asking for a name that is still being compiled waits for that result.
 */
#include "platform/jinja/environment.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/jinja/runtime.h"

namespace platform::jinja {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Template names are '/'-separated and never climb out of the folder.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path p = dir;
  std::size_t start = 0;
  // The <= admits the empty piece after a trailing slash; the break below ends the loop after the
  // last piece.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view piece = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // One bad piece refuses the whole name. A backslash is a separator on Windows, so it could
    // otherwise hide a ".." inside a piece.
    if (piece == ".." || piece.find('\\') != std::string_view::npos) return std::nullopt;
    // Empty and "." pieces are dropped, so "/a//./b" resolves to a/b below dir.
    if (!piece.empty() && piece != ".") p /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

}  // namespace

Environment::Environment(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  register_filters(impl_->filters);
  register_tests(impl_->tests);
  register_globals(impl_->globals);
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Environment::~Environment() = default;

// The null first field sends calls to the user function. An existing name is replaced, built-in
// filters included.
void Environment::add_filter(std::string name, FilterFn fn) {
  // Assigning in place keeps compiled templates' pointers valid.
  impl_->filters[std::move(name)] = FilterDef{nullptr, std::move(fn)};
}

void Environment::add_test(std::string name, TestFn fn) {
  impl_->tests[std::move(name)] = TestDef{nullptr, std::move(fn)};
}

void Environment::add_global(std::string name, Value value) {
  impl_->globals.set(std::move(name), std::move(value));
}

void Environment::add_template(std::string name, std::string source) {
  std::lock_guard lock(impl_->mu);
  // Must come before the next line, which moves name away. Dropping the entry makes the next
  // lookup compile the new source, while templates already handed out live on through their
  // shared_ptr.
  impl_->cache.erase(name);
  impl_->sources[std::move(name)] = std::move(source);
}

// An explicit option wins for every name. The suffix test is case-sensitive, so "a.HTML" is not
// escaped by default.
bool Environment::autoescape_for(std::string_view name) const {
  if (impl_->opt.autoescape) return *impl_->opt.autoescape;
  return ends_with(name, ".html") || ends_with(name, ".htm") || ends_with(name, ".xml");
}

const Options& Environment::options() const { return impl_->opt; }

void Environment::clear_cache() {
  std::lock_guard lock(impl_->mu);
  impl_->cache.clear();
}

// Bypasses the cache. The result keeps the raw address of this environment, which must therefore
// outlive it.
std::shared_ptr<const Template> Environment::compile(std::string_view source, std::string_view name,
                                                     bool autoescape) const {
  std::shared_ptr<Template> t = parse_template(source, name, autoescape, *impl_);
  t->env = this;
  return t;
}

// Returns null when no folder is set, when resolve refuses the name, or when the file is not a
// regular one or cannot be opened. A failed parse throws instead.
std::shared_ptr<const Template> Environment::find_template(std::string_view name) const {
  Impl& im = *impl_;
  std::string key(name);
  bool in_memory;
  std::filesystem::path path;
  {
    std::lock_guard lock(im.mu);
    in_memory = im.sources.count(key) > 0;
  }
  std::filesystem::file_time_type mtime{};
  if (!in_memory) {
    if (im.opt.template_dir.empty()) return nullptr;
    auto p = resolve(im.opt.template_dir, name);
    if (!p) return nullptr;
    path = *p;
  }

  std::shared_future<std::shared_ptr<const Template>> pending;
  std::promise<std::shared_ptr<const Template>> promise;
  {
    std::unique_lock lock(im.mu);
    auto it = im.cache.find(key);
    // In-memory sources have no file time and skip this check. A failed time query counts as a
    // change, so a deleted file leaves the cache and the lookup below finds nothing.
    if (it != im.cache.end() && !in_memory && im.opt.auto_reload) {
      std::error_code ec;
      auto now = std::filesystem::last_write_time(path, ec);
      if (ec || now != it->second.mtime) {
        im.cache.erase(it);
        it = im.cache.end();
      }
    }
    if (it != im.cache.end()) {
      pending = it->second.tmpl;
    } else {
      // Not cached: this thread compiles, others wait on the same future.
      std::string source;
      if (in_memory) {
        source = im.sources[key];
      } else {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
        // Read before the content: if the file is edited in between, the entry holds the older
        // time and auto_reload picks up the edit at the next lookup.
        mtime = std::filesystem::last_write_time(path, ec);
        std::ifstream in(path, std::ios::binary);
        if (!in) return nullptr;
        std::ostringstream ss;
        ss << in.rdbuf();
        source = ss.str();
      }
      auto fut = promise.get_future().share();
      // Published while the lock is still held, so a thread arriving during the compile finds the
      // future. The compile then runs unlocked and does not hold up other names.
      im.cache[key] = Impl::Entry{fut, mtime};
      lock.unlock();
      try {
        promise.set_value(compile(source, name, autoescape_for(name)));
      } catch (...) {
        promise.set_exception(std::current_exception());
        // Waiting threads get the exception through the future; removing the entry lets a later
        // call try again.
        std::lock_guard relock(im.mu);
        im.cache.erase(key);
        throw;
      }
      return fut.get();
    }
  }
  // The lock ended with the block above, so this wait does not block other lookups. A failed
  // compile is rethrown here.
  return pending.get();
}

std::shared_ptr<const Template> Environment::get_template(std::string_view name) const {
  auto t = find_template(name);
  if (!t) throw TemplateError("template '" + std::string(name) + "' not found");
  return t;
}

std::string Environment::render(const Template& tmpl, const Value& context) const {
  Renderer r(*this);
  return r.render(tmpl, context);
}

std::string Environment::render(std::string_view name, const Value& context) const {
  // This shared_ptr keeps the template alive if the cache is cleared during the render.
  auto t = get_template(name);
  return render(*t, context);
}

std::string Environment::render_string(std::string_view source, const Value& context,
                                       std::string_view name, bool autoescape) const {
  auto t = compile(source, name, autoescape);
  return render(*t, context);
}

}  // namespace platform::jinja
