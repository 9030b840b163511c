#include "app/api/token_store.h"

#include <cstdio>
#include <vector>

#include "platform/util/crypto.h"
#include "platform/util/log.h"

namespace novatrio::api {

namespace util = platform::util;
using platform::Json;

namespace {

constexpr std::size_t kMaxLogLine = 1000;

std::string printable(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (unsigned char c : line) {
    if (out.size() >= kMaxLogLine) {
      out += "...";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool expired(const TokenEntry& e, const util::DateTime& now) { return now > e.expires_at; }

}  // namespace

void write_log(LogLevel level, const std::string& line) {
  const auto to = level == LogLevel::error     ? util::LogLevel::error
                  : level == LogLevel::warning ? util::LogLevel::warning
                                               : util::LogLevel::info;
  util::log(to, printable(line));
}

std::string iso(const util::DateTime& t) { return util::to_iso(t); }

TokenStore::TokenStore(Clock now, LogSink log) : now_(std::move(now)), log_(std::move(log)) {}

TokenStore::Issued TokenStore::create_token(std::int64_t user_id, const std::string& email, int validity_days,
                                            std::string stamp) {
  Issued out;
  util::DateTime now = now_();
  out.entry = {user_id, email, std::move(stamp), now, now + std::chrono::days(validity_days), now};
  {
    std::lock_guard lock(mutex_);
    // 256 random bits never repeat in practice; the loop only makes it certain.
    do out.token = util::token_urlsafe(32);
    while (index_.count(out.token));
    entries_.emplace_back(out.token, out.entry);
    index_.emplace(out.token, std::prev(entries_.end()));
  }
  log_(LogLevel::info, "Token creato per utente " + email + " (valido fino al " + util::to_iso(out.entry.expires_at, ' ') + ")");
  return out;
}

std::optional<TokenEntry> TokenStore::verify_token(const std::string& token) {
  std::string expired_email;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(token);
    if (it == index_.end()) return std::nullopt;
    TokenEntry& e = it->second->second;
    util::DateTime now = now_();
    if (!expired(e, now)) {
      e.last_used = now;
      return e;
    }
    expired_email = e.email;
    entries_.erase(it->second);
    index_.erase(it);
  }
  log_(LogLevel::warning, "Token scaduto per " + expired_email);
  return std::nullopt;
}

bool TokenStore::revoke_token(const std::string& token) {
  std::string email;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(token);
    if (it == index_.end()) return false;
    email = it->second->second.email;
    entries_.erase(it->second);
    index_.erase(it);
  }
  log_(LogLevel::info, "Token revocato per " + email);
  return true;
}

std::size_t TokenStore::revoke_all_user_tokens(std::int64_t user_id) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.user_id != user_id) {
        ++it;
        continue;
      }
      index_.erase(it->first);
      it = entries_.erase(it);
      ++removed;
    }
  }
  log_(LogLevel::info, "Revocati " + std::to_string(removed) + " token per user_id=" + std::to_string(user_id));
  return removed;
}

std::size_t TokenStore::revoke_all() {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    removed = entries_.size();
    index_.clear();
    entries_.clear();
  }
  log_(LogLevel::info, "Revocati tutti i token (" + std::to_string(removed) + ")");
  return removed;
}

std::size_t TokenStore::cleanup_expired() {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    util::DateTime now = now_();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!expired(it->second, now)) {
        ++it;
        continue;
      }
      index_.erase(it->first);
      it = entries_.erase(it);
      ++removed;
    }
  }
  if (removed > 0) log_(LogLevel::info, "Rimossi " + std::to_string(removed) + " token scaduti");
  return removed;
}

std::size_t TokenStore::get_active_tokens_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Json TokenStore::get_user_tokens(std::int64_t user_id) const {
  std::vector<std::pair<std::string, TokenEntry>> mine;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, e] : entries_)
      if (e.user_id == user_id) mine.emplace_back(token.substr(0, kTokenShownChars) + "...", e);
  }
  Json out = Json::array();
  for (const auto& [shown, e] : mine)
    out.push_back({{"token", shown},
                   {"user_id", e.user_id},
                   {"created_at", iso(e.created_at)},
                   {"expires_at", iso(e.expires_at)},
                   {"last_used", iso(e.last_used)}});
  return out;
}

}  // namespace novatrio::api
