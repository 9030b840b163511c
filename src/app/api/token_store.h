#pragma once
// Bearer tokens of the REST interface. They live in memory only: a restart
// signs every client out. One lock serialises every operation; log lines are
// written after it is released, and never show a token.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/util/time.h"
#include "platform/web/json.h"

namespace novatrio::api {

enum class LogLevel { info, warning, error };
// Where the REST interface's log lines go.
using LogSink = std::function<void(LogLevel, const std::string&)>;
// The process log, "[INFO] ...", "[WARNING] ...", "[ERROR] ...", control characters escaped
// (an address typed at sign-in cannot start a line of its own) and long
// lines cut.
void write_log(LogLevel level, const std::string& line);

struct TokenEntry {
  std::int64_t user_id = 0;
  std::string email;
  // The user's session stamp when the token was issued: the token holds only
  // while the user's record still shows it.
  std::string stamp;
  platform::util::DateTime created_at;  // server-local wall-clock time
  platform::util::DateTime expires_at;
  platform::util::DateTime last_used;
};

inline constexpr int kTokenValidityDays = 30;
inline constexpr std::size_t kTokenShownChars = 10;

class TokenStore {
 public:
  using Clock = std::function<platform::util::DateTime()>;

  explicit TokenStore(Clock now = platform::util::local_now, LogSink log = write_log);

  struct Issued {
    std::string token;  // 43 characters of URL-safe Base64
    TokenEntry entry;
  };
  Issued create_token(std::int64_t user_id, const std::string& email, int validity_days = kTokenValidityDays,
                      std::string stamp = {});
  // The entry with last_used set to now; nothing for an unknown token, and
  // an expired one is removed.
  std::optional<TokenEntry> verify_token(const std::string& token);
  bool revoke_token(const std::string& token);
  std::size_t revoke_all_user_tokens(std::int64_t user_id);
  // Every token of every user (a restore replaced the users they name).
  std::size_t revoke_all();
  std::size_t cleanup_expired();
  // Every entry, expired ones not yet removed included.
  std::size_t get_active_tokens_count() const;
  // The user's entries in creation order, each token cut to its first 10
  // characters and "...".
  platform::Json get_user_tokens(std::int64_t user_id) const;

  platform::util::DateTime now() const { return now_(); }
  void log(LogLevel level, const std::string& line) const { log_(level, line); }

 private:
  using Entries = std::list<std::pair<std::string, TokenEntry>>;

  Clock now_;
  LogSink log_;
  mutable std::mutex mutex_;
  Entries entries_;  // insertion order
  std::unordered_map<std::string, Entries::iterator> index_;
};

// JSON and log form of the store's times: ISO 8601 without zone,
// microseconds only when not zero.
std::string iso(const platform::util::DateTime& t);

}  // namespace novatrio::api
