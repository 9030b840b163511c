#include "app/config/security.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string_view>
#include <system_error>

#include "app/config/error.h"
#include "app/config/yaml_io.h"
#include "platform/util/crypto.h"

namespace novatrio::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Uniform over the alphabet: bytes past the last whole multiple are dropped.
std::string random_alnum(std::size_t n) {
  constexpr unsigned limit = 256 - 256 % kAlnum.size();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char b : platform::util::random_bytes(n)) {
      if (b < limit && out.size() < n) out += kAlnum[b % kAlnum.size()];
    }
  }
  return out;
}

bool is_missing(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull() || (n.IsScalar() && n.Scalar().empty());
}

struct KeyRule {
  const char* name;
  std::string (*make)();
};

std::string default_admin_email() { return "admin@novatrio.local"; }

const KeyRule kRules[] = {
    {"session_secret_key", generate_session_key},
    {"initial_admin_email", default_admin_email},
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
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
}

}  // namespace

bool GeneratedSecurity::has(const std::string& key) const {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string generate_session_key() { return platform::util::token_urlsafe(48); }

std::string generate_stored_password_key() { return random_alnum(32); }

std::string generate_password() {
  for (;;) {
    std::string p = random_alnum(16);
    const auto any = [&](int (*pred)(int)) {
      return std::any_of(p.begin(), p.end(),
                         [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
    };
    if (any(std::islower) && any(std::isupper) && any(std::isdigit)) return p;
  }
}

GeneratedSecurity ensure_security_settings(const fs::path& file) {
  const YAML::Node root = detail::load_mapping_file(file);
  const detail::Entries entries = detail::mapping_entries(root);

  auto sec_entry = std::find_if(entries.begin(), entries.end(), [](const auto& kv) {
    return kv.first.IsScalar() && kv.first.Scalar() == "security";
  });
  YAML::Node old_sec =
      sec_entry == entries.end() ? YAML::Node(YAML::NodeType::Null) : sec_entry->second;
  if (!old_sec.IsNull() && !old_sec.IsMap()) {
    throw ConfigError("La sezione 'security' di " + file.string() + " non è una mappa");
  }

  GeneratedSecurity result{file, {}};
  // Rebuilt entry by entry so the keys already there keep their place.
  YAML::Node sec(YAML::NodeType::Map);
  if (old_sec.IsMap()) {
    for (const auto& kv : old_sec) sec[kv.first] = kv.second;
  }
  for (const KeyRule& rule : kRules) {
    const YAML::Node current = detail::find(old_sec, rule.name);
    if (current.IsDefined() && !current.IsNull() && !current.IsScalar()) {
      throw ConfigError("Valore non valido per security." + std::string(rule.name) + " in " +
                        file.string() + ": atteso un testo");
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
    result.keys.emplace_back(rule.name);
  }

  if (result.empty()) {
    restrict_permissions(file);
    return result;
  }
  // Built anew: assigning into the old entries would rebind shared nodes.
  detail::Entries out;
  out.reserve(entries.size() + 1);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it == sec_entry) {
      out.emplace_back(it->first, sec);
    } else {
      out.emplace_back(it->first, it->second);
    }
  }
  if (sec_entry == entries.end()) out.emplace_back(YAML::Node("security"), sec);
  try {
    detail::write_file_atomic(file, detail::emit(out, /*sort_keys=*/false),
                              fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::exception& e) {
    throw ConfigError("Impossibile salvare le impostazioni di sicurezza in " + file.string() +
                      ": " + e.what());
  }
  return result;
}

void print_security_notice(const GeneratedSecurity& generated) {
  if (generated.empty()) return;
  std::string names;
  for (const auto& k : generated.keys) names += (names.empty() ? "" : ", ") + ("security." + k);
  std::cout << "[DEBUG] Impostazioni di sicurezza generate in: " << generated.file.string()
            << " (" << names << ")\n";
  if (generated.has("initial_admin_password")) {
    std::cout << "[DEBUG] Password dell'amministratore iniziale in: " << generated.file.string()
              << " (security.initial_admin_password)\n";
  }
  std::cout << std::flush;
}

}  // namespace novatrio::config
