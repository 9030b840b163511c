#pragma once
// The chat's JSON routes as the page calls them: a signed-in client per
// colleague, messages written straight into the database with times in
// order, and short ways to ask and read answers.
#include <cstdio>

#include "chat_world.h"
#include "app/chat/chat.h"
#include "platform/http/form.h"
#include "platform/util/text.h"

namespace chattest {

struct RouteWorld : ChatWorld {
  std::map<std::int64_t, testkit::Client> clients;

  std::int64_t colleague(const std::string& nome, bool admin = false) {
    std::string email = platform::util::ascii_lower(nome) + "@studio.test";
    auto id = add_user(email, nome);
    if (admin) {
      auto db = f.db();
      db.exec("UPDATE utenti SET is_admin = 1 WHERE id = ?", id);
      db.commit();
    }
    clients.emplace(id, f.signed_in(email, kColleaguePassword));
    return id;
  }
  testkit::Client& as(std::int64_t user) { return clients.at(user); }

  testkit::Reply call(std::int64_t user, const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::string& type = {}) {
    return as(user).request(method, target, body, type);
  }
  testkit::Reply get(std::int64_t user, const std::string& target) { return as(user).get(target); }
  testkit::Reply post(std::int64_t user, const std::string& target) { return call(user, "POST", target); }

  // A message at a time of its own: the n-th of a test comes n seconds after the first.
  std::int64_t write(std::int64_t channel, std::int64_t author, const std::string& text, bool deleted = false) {
    auto db = f.db();
    novatrio::ChatMessage m;
    m.channel_id = channel;
    m.utente_id = author;
    m.message = text;
    char ts[40];
    std::snprintf(ts, sizeof ts, "2026-03-05 %02d:%02d:%02d.000000", 8 + clock_ / 3600, clock_ / 60 % 60, clock_ % 60);
    ++clock_;
    m.timestamp = ts;
    m.is_deleted = deleted;
    novatrio::chat_messages_table().insert(db, m);
    db.commit();
    return m.id;
  }

  std::int64_t membership(std::int64_t channel, std::int64_t user) {
    auto db = f.db();
    return db.scalar<std::int64_t>("SELECT id FROM chat_channel_members WHERE channel_id = ? AND utente_id = ?",
                                   channel, user);
  }
  void set_role(std::int64_t channel, std::int64_t user, const std::string& role) {
    auto db = f.db();
    db.exec("UPDATE chat_channel_members SET role = ? WHERE channel_id = ? AND utente_id = ?", role, channel, user);
    db.commit();
  }
  std::string channel_name(std::int64_t channel) {
    auto db = f.db();
    return db.scalar<std::string>("SELECT name FROM chat_channels WHERE id = ?", channel);
  }
  std::int64_t general() {
    auto db = f.db();
    return novatrio::default_channel(db)->id;
  }

 private:
  int clock_ = 0;
};

inline std::string ch_url(std::int64_t channel, const std::string& rest = {}) {
  return "/chat/api/channels/" + std::to_string(channel) + rest;
}

inline std::string q(const std::string& v) { return platform::http::percent_encode(v); }

}  // namespace chattest
