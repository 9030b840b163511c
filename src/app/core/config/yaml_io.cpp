#include "app/core/config/yaml_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/core/config/error.h"

namespace novatrio::config::detail {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTextTag = "!";
constexpr off_t kMaxConfigBytes = 1 << 20;
constexpr const char* kStrTag = "tag:yaml.org,2002:str";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A text that a plain scalar would turn into something else. Anything that
// starts like a number is quoted too: cheaper than mirroring every numeric
// form the parsers know, and still a valid string.
bool needs_quotes(const std::string& s) {
  if (s.empty() || s == "~") return true;
  static const char* const words[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  const std::string l = lower(s);
  for (const char* w : words) {
    if (l == w) return true;
  }
  std::string_view v(s);
  if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
  return !v.empty() && (std::isdigit(static_cast<unsigned char>(v.front())) || v.front() == '.');
}

void emit_node(YAML::Emitter& out, const YAML::Node& n, bool sort_keys);

void emit_map(YAML::Emitter& out, const std::vector<std::pair<YAML::Node, YAML::Node>>& items,
              bool sort_keys) {
  if (items.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  // Node assignment rebinds shared data instead of copying, so the nodes
  // themselves are never moved around: only pointers to them are sorted.
  std::vector<const std::pair<YAML::Node, YAML::Node>*> order;
  order.reserve(items.size());
  for (const auto& item : items) order.push_back(&item);
  if (sort_keys) {
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      return a->first.Scalar() < b->first.Scalar();
    });
  }
  out << YAML::Block << YAML::BeginMap;
  for (const auto* item : order) {
    out << YAML::Key;
    emit_node(out, item->first, sort_keys);
    out << YAML::Value;
    emit_node(out, item->second, sort_keys);
  }
  out << YAML::EndMap;
}

void emit_node(YAML::Emitter& out, const YAML::Node& n, bool sort_keys) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const bool text = tag == kTextTag || tag == kStrTag;
      if (!text && !tag.empty() && tag != "?") out << YAML::VerbatimTag(tag);
      if (text && needs_quotes(n.Scalar())) out << YAML::DoubleQuoted;
      out << n.Scalar();
      return;
    }
    case YAML::NodeType::Sequence:
      if (n.size() == 0) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::Block << YAML::BeginSeq;
      for (const auto& item : n) emit_node(out, item, sort_keys);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map: {
      std::vector<std::pair<YAML::Node, YAML::Node>> items;
      for (const auto& kv : n) items.emplace_back(kv.first, kv.second);
      emit_map(out, items, sort_keys);
      return;
    }
  }
}

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p) {
  throw std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string read_file(const fs::path& file) {
  // Non-blocking open: a FIFO at the name must not hang start-up.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_errno("impossibile leggere", file);
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    throw std::runtime_error("impossibile leggere " + file.string() + ": " + why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) refuse(std::strerror(errno));
  // A folder opens and reads as nothing: it must not pass for an empty file.
  if (S_ISDIR(st.st_mode)) refuse("è una cartella, non un file");
  if (!S_ISREG(st.st_mode)) refuse("non è un file ordinario");
  if (st.st_size > kMaxConfigBytes) refuse("file troppo grande (oltre 1 MiB)");
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxConfigBytes)) refuse("file troppo grande (oltre 1 MiB)");
  }
  ::close(fd);
  return text;
}

Entries mapping_entries(const YAML::Node& root) {
  Entries out;
  if (!root.IsDefined() || root.IsNull()) return out;
  if (!root.IsMap()) throw std::runtime_error("il contenuto non è una mappa YAML");
  for (const auto& kv : root) out.emplace_back(kv.first, kv.second);
  return out;
}

std::string read_config_text(const fs::path& file) {
  try {
    return read_file(file);
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Errore lettura configurazione: ") + e.what());
  }
}

YAML::Node parse_mapping(const std::string& text, const fs::path& file) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    throw ConfigError("Errore parsing YAML in " + file.string() + ": " + e.what());
  }
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    throw ConfigError("Il file " + file.string() + " non contiene una mappa YAML");
  }
  return root;
}

YAML::Node load_mapping_file(const fs::path& file) { return parse_mapping(read_config_text(file), file); }

YAML::Node find(const YAML::Node& map, std::string_view key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

YAML::Node text_node(const std::string& s) {
  YAML::Node n(s);
  n.SetTag(kTextTag);
  return n;
}

YAML::Node int_node(std::int64_t v) { return YAML::Node(std::to_string(v)); }
YAML::Node bool_node(bool v) { return YAML::Node(v ? "true" : "false"); }
YAML::Node null_node() { return YAML::Node(YAML::NodeType::Null); }

std::string emit(const Entries& top, bool sort_keys) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  out.SetNullFormat(YAML::LowerNull);
  out.SetIndent(2);
  emit_map(out, top, sort_keys);
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

namespace {

// `text` in a fresh temporary file beside `target`, synced to disk; its path.
fs::path write_temporary(const fs::path& target, const std::string& text, std::optional<fs::perms> mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir);

  static std::atomic<unsigned> counter{0};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter++));
    // Secrets must never sit in a file others can read, even briefly.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) fail_errno("impossibile creare", tmp);
  }
  if (fd < 0) fail_errno("impossibile creare", tmp);

  auto abandon = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    fail_errno(what, tmp);
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("impossibile scrivere");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) abandon("impossibile impostare i permessi di");
  if (::fsync(fd) != 0) abandon("impossibile scrivere");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    fail_errno("impossibile scrivere", tmp);
  }
  return tmp;
}

}  // namespace

void write_file_atomic(const fs::path& file, const std::string& text, std::optional<fs::perms> mode) {
  std::error_code ec;
  fs::path target = file;
  // A symlinked file stays a symlink: the file it points to is replaced.
  if (fs::is_symlink(fs::symlink_status(file, ec))) target = fs::canonical(file);
  if (!mode) {
    const fs::file_status st = fs::status(target, ec);
    if (!ec && fs::exists(st)) mode = st.permissions() & fs::perms::mask;
  }
  const fs::path tmp = write_temporary(target, text, mode);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail_errno("impossibile sostituire", target);
  }
}

bool create_file_exclusive(const fs::path& file, const std::string& text, fs::perms mode) {
  const fs::path tmp = write_temporary(file, text, mode);
  const int linked = ::link(tmp.c_str(), file.c_str());
  const int saved = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (saved == EEXIST) return false;
  errno = saved;
  fail_errno("impossibile creare", file);
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

std::optional<bool> parse_bool(std::string_view s) {
  const std::string l = lower(trim(s));
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0") return false;
  return std::nullopt;
}

std::optional<std::int64_t> integer_of(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
  return parse_integer(n.Scalar());
}

std::optional<bool> bool_of(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
  return parse_bool(n.Scalar());
}

}  // namespace novatrio::config::detail
