/*
 * Makes the values an installation keeps under security and puts them into its YAML text.
 * fill_security() works on text alone: it parses, has filled_section() add what kRules finds
 * missing, then either appends the section or emits the whole document anew.
 * ensure_security_settings() adds the reading and the atomic write around it, and the notice
 * functions report from the resulting key list. That list also decides whether the file is
 * written: when it is empty, the text stays as it was.
 */
#include "app/core/config/security.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/core/config/error.h"
#include "app/core/config/yaml_io.h"
#include "platform/util/crypto.h"
#include "platform/util/log.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Uniform over the alphabet: bytes past the last whole multiple are dropped.
std::string random_alnum(std::size_t n) {
  // 256 % 62 is 8, so the limit is 248 and bytes 248 to 255 are dropped. Without that, the letters
  // A to H would each come from five byte values and the others from four.
  constexpr unsigned limit = 256 - 256 % kAlnum.size();
  std::string out;
  out.reserve(n);
  // Dropped bytes can leave a round short, so rounds repeat until n characters are there; surplus
  // bytes are discarded.
  while (out.size() < n) {
    for (unsigned char b : platform::util::random_bytes(n)) {
      if (b < limit && out.size() < n) out += kAlnum[b % kAlnum.size()];
    }
  }
  return out;
}

bool is_missing(const YAML::Node& n) {
  // An empty text counts as missing, so a key left blank in the file gets a fresh value.
  return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Scalar().empty());
}

// One security key, the function that makes its value, and whether its loss matters. A new rule
// counts as secret unless it says otherwise, and the order in kRules is the order in which keys
// are made and reported.
struct KeyRule {
  const char* name;
  std::string (*make)();
  bool secret = true;
};

std::string default_admin_email() { return "admin@novatrio.local"; }

const KeyRule kRules[] = {
    {"session_secret_key", generate_session_key},
    {"initial_admin_email", default_admin_email, false},
    {"initial_admin_password", generate_password},
    {"new_user_password", generate_password},
    {"stored_password_key", generate_stored_password_key},
};

// Secrets already in the file: make sure others cannot read it. Best effort,
// the file may belong to someone else on a read-only installation.
void restrict_permissions(const fs::path& file) {
  std::error_code ec;
  const auto perms = fs::status(file, ec).permissions();
  if (ec) return;
  // One group or other bit is enough: 0640 becomes 0600, while 0600 and 0400 are left alone.
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
}

}  // namespace

bool is_secret_key(const std::string& key) {
  return std::any_of(std::begin(kRules), std::end(kRules),
                     [&](const KeyRule& r) { return r.secret && key == r.name; });
}

bool GeneratedSecurity::has(const std::string& key) const {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// 48 bytes are 384 bits, which at 6 bits a character give 64 characters without padding.
std::string generate_session_key() { return platform::util::token_urlsafe(48); }

std::string generate_stored_password_key() { return random_alnum(32); }

std::string generate_password() {
  // A draw lacking one of the kinds is thrown away whole instead of patched, so all passwords that
  // pass stay equally likely.
  for (;;) {
    std::string p = random_alnum(16);
    const auto any = [&](int (*pred)(int)) {
      return std::any_of(p.begin(), p.end(),
                         [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
    };
    if (any(std::islower) && any(std::isupper) && any(std::isdigit)) return p;
  }
}

namespace {

// The `security` entry of the top level, or entries.end().
detail::Entries::const_iterator security_entry(const detail::Entries& entries) {
  return std::find_if(entries.begin(), entries.end(),
                      [](const auto& kv) { return kv.first.IsScalar() && kv.first.Scalar() == "security"; });
}

// The old section with every missing key filled in, keys already there kept
// in their place; the names of the keys made go to `made`.
YAML::Node filled_section(const YAML::Node& old_sec, const fs::path& file, std::vector<std::string>& made) {
  // The entries go into a new map, so keys added below do not appear in the caller's parsed
  // section.
  YAML::Node sec(YAML::NodeType::Map);
  if (old_sec.IsMap()) {
    for (const auto& kv : old_sec) sec[kv.first] = kv.second;
  }
  for (const KeyRule& rule : kRules) {
    const YAML::Node current = detail::find(old_sec, rule.name);
    // A list or mapping under a known key is an error rather than a missing value, so it is not
    // overwritten.
    if (current.IsDefined() && !current.IsNull() && !current.IsScalar()) {
      throw ConfigError("Valore non valido per security." + std::string(rule.name) + " in " + file.string() +
                        ": atteso un testo");
    }
    if (!is_missing(current)) continue;
    YAML::Node value = detail::text_node(rule.make());
    bool replaced = false;
    for (auto kv : sec) {
      if (kv.first.IsScalar() && kv.first.Scalar() == rule.name) {
        sec[kv.first] = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) sec[rule.name] = value;
    made.emplace_back(rule.name);
  }
  return sec;
}

// A file without the section gets it appended, so its comments and layout
// survive; accepted only when the result reads back as the same mapping
// plus the new section (a flow-style top level, say, would not).
std::optional<std::string> appended(const std::string& text, const detail::Entries& entries, const YAML::Node& sec) {
  std::string out = text;
  // Without the line break, the new section's first line would run on from the file's last one.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += detail::emit({{YAML::Node("security"), sec}}, /*sort_keys=*/false);
  try {
    const YAML::Node root = YAML::Load(out);
    // Load() reads only the first document, so a section that lands after a "..." end marker
    // leaves the count unchanged and is refused here.
    if (detail::mapping_entries(root).size() != entries.size() + 1) return std::nullopt;
    const YAML::Node got = detail::find(root, "security");
    // The file had no section, so sec holds nothing but values just made, and comparing scalars
    // covers it whole.
    for (const auto& kv : sec) {
      const YAML::Node v = detail::find(got, kv.first.Scalar());
      if (!v.IsScalar() || v.Scalar() != kv.second.Scalar()) return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

SecuredText fill_security(const std::string& text, const fs::path& file) {
  const detail::Entries entries = detail::mapping_entries(detail::parse_mapping(text, file));
  const auto sec_entry = security_entry(entries);
  // An absent section and a bare "security:" both become Null here, but only the first may be
  // appended; the second would end up with the key twice, so it takes the rewriting route below.
  const YAML::Node old_sec = sec_entry == entries.end() ? YAML::Node(YAML::NodeType::Null) : sec_entry->second;
  if (!old_sec.IsNull() && !old_sec.IsMap()) {
    throw ConfigError("La sezione 'security' di " + file.string() + " non è una mappa");
  }
  SecuredText result{text, {file, {}, {}}};
  const YAML::Node sec = filled_section(old_sec, file, result.generated.keys);
  // Read from the filled section, so it is the file's own address when there is one and the
  // default otherwise.
  result.generated.admin_email = detail::find(sec, "initial_admin_email").Scalar();
  if (result.generated.empty()) return result;

  if (sec_entry == entries.end()) {
    if (auto out = appended(text, entries, sec)) {
      result.text = std::move(*out);
      return result;
    }
  }
  // Built anew: assigning into the old entries would rebind shared nodes.
  detail::Entries out;
  out.reserve(entries.size() + 1);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The filled section takes the old one's place, so the top-level order stays. Comments do not
    // survive this route, as the parsed nodes do not carry them.
    out.emplace_back(it->first, it == sec_entry ? sec : it->second);
  }
  if (sec_entry == entries.end()) out.emplace_back(YAML::Node("security"), sec);
  result.text = detail::emit(out, /*sort_keys=*/false);
  return result;
}

GeneratedSecurity ensure_security_settings(const fs::path& file) {
  SecuredText filled = fill_security(detail::read_config_text(file), file);
  if (filled.generated.empty()) {
    // Even with nothing to fill in, a file others can read is narrowed at each call.
    restrict_permissions(file);
    return filled.generated;
  }
  try {
    detail::write_file_atomic(file, filled.text, fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::exception& e) {
    throw ConfigError("Impossibile salvare le impostazioni di sicurezza in " + file.string() + ": " + e.what());
  }
  return filled.generated;
}

void print_security_notice(const GeneratedSecurity& generated) {
  if (generated.empty()) return;
  std::string names;
  for (const auto& k : generated.keys) names += (names.empty() ? "" : ", ") + ("security." + k);
  platform::util::log_debug("Impostazioni di sicurezza generate in: " + generated.file.string() + " (" + names + ")");
}

void print_first_sign_in(const GeneratedSecurity& generated) {
  // Later starts find the password already in the file, so these lines appear only for the start
  // that made it.
  if (!generated.has("initial_admin_password")) return;
  platform::util::log_debug("Primo accesso: email dell'amministratore iniziale: " + generated.admin_email);
  platform::util::log_debug("Password dell'amministratore iniziale in: " + generated.file.string() +
                            " (security.initial_admin_password)");
}

}  // namespace novatrio::config
