#pragma once
// The application with a few colleagues, their channels and their live
// connections, for the chat tests and the fan-out benchmark.
#include <map>

#include "app/core/auth.h"
#include "app/chat/models_chat.h"
#include "app_fixture.h"
#include "chat_support.h"

namespace chattest {

inline const char* kColleaguePassword = "Collega-1";

struct ChatWorld {
  apptest::AppFixture f;
  // Declared after the application: the clients close first.
  PeerLoop loop;
  std::map<std::int64_t, std::string> cookies;

  // A user who signs in now; the cookie is kept for connect().
  std::int64_t add_user(const std::string& email, std::optional<std::string> nome) {
    novatrio::Utente u;
    {
      auto db = f.db();
      u.email = email;
      u.nome = std::move(nome);
      u.password_hash = novatrio::hash_password(kColleaguePassword);
      novatrio::utenti_table().insert(db, u);
      db.commit();
    }
    cookies[u.id] = f.signed_in(email, kColleaguePassword).cookie_header();
    return u.id;
  }

  std::int64_t add_channel(const std::string& name, const std::vector<std::int64_t>& members) {
    auto db = f.db();
    novatrio::ChatChannel c;
    c.type = novatrio::chat_type::group;
    c.name = name;
    c.created_at = novatrio::chat_now();
    novatrio::chat_channels_table().insert(db, c);
    for (auto m : members) novatrio::add_channel_member(db, c.id, m, novatrio::chat_role::member);
    db.commit();
    return c.id;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(f.server->port()); }

  // The user's connection, as a browser of this site opens it.
  std::shared_ptr<ChatPeer> connect(std::int64_t user_id) {
    return connect_to("/chat/ws/" + std::to_string(user_id), {cookies.at(user_id), origin(), {}});
  }
  // Connected and registered: the answer to a request comes only once the
  // connection is in the registry.
  std::shared_ptr<ChatPeer> online(std::int64_t user_id) {
    auto p = connect(user_id);
    p->send(Json{{"type", "get_online_users"}});
    p->expect("online_users");
    return p;
  }
  std::shared_ptr<ChatPeer> connect_to(const std::string& target, PeerOptions o) {
    return connect_peer(loop, f.server->port(), target, std::move(o));
  }

  std::int64_t count(const std::string& sql) {
    auto db = f.db();
    return db.scalar<std::int64_t>(sql);
  }
};

}  // namespace chattest
