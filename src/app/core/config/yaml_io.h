#pragma once
// Reading and whole-file writing of YAML configuration files, shared by the
// readers, the security set-up and ConfigManager. Internal to this folder.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace novatrio::config::detail {

// The file's bytes; std::runtime_error naming the file and the reason when it
// cannot be read or is not a regular file of at most 1 MiB.
std::string read_file(const std::filesystem::path& file);

// Top-level entries of a document, in file order. Build these by
// construction only: assigning one YAML::Node to another rebinds shared data. A null document (empty
// file, only comments) has none; anything else that is not a mapping is a
// std::runtime_error.
using Entries = std::vector<std::pair<YAML::Node, YAML::Node>>;
Entries mapping_entries(const YAML::Node& root);

// A start-up reader's document: ConfigError naming the file when it cannot
// be read or parsed or is not a mapping. An empty file gives a null node,
// read as an empty mapping.
YAML::Node load_mapping_file(const std::filesystem::path& file);
// The same for text already read; `file` only names it in messages.
YAML::Node parse_mapping(const std::string& text, const std::filesystem::path& file);
// Only the reading half of load_mapping_file, with its error.
std::string read_config_text(const std::filesystem::path& file);

// Value of `key` in a mapping; an undefined node when absent or when `map`
// is not a mapping.
YAML::Node find(const YAML::Node& map, std::string_view key);

// Nodes built here: text is tagged so the writer quotes it whenever it would
// otherwise read back as a number, boolean or null.
YAML::Node text_node(const std::string& s);
YAML::Node int_node(std::int64_t v);
YAML::Node bool_node(bool v);
YAML::Node null_node();

// Block style, UTF-8 as is, null as `null`. With sort_keys every mapping is
// written with its keys in byte order.
std::string emit(const Entries& top, bool sort_keys);

// Replaces the file whole: a temporary file in the same folder, then rename.
// `mode` sets the permissions; without it an existing file's are kept.
void write_file_atomic(const std::filesystem::path& file, const std::string& text,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// Creates the file whole with `mode` (temporary file, then a hard link under
// the final name), never replacing one that exists: false when the name was
// taken meanwhile, say by another process starting at the same moment.
bool create_file_exclusive(const std::filesystem::path& file, const std::string& text, std::filesystem::perms mode);

// Decimal integer text, surrounding blanks allowed.
std::optional<std::int64_t> parse_integer(std::string_view s);
// true/false, yes/no, on/off (any case), 1/0.
std::optional<bool> parse_bool(std::string_view s);

// Integer from a plain or quoted scalar; nullopt for anything else.
std::optional<std::int64_t> integer_of(const YAML::Node& n);
std::optional<bool> bool_of(const YAML::Node& n);

}  // namespace novatrio::config::detail
