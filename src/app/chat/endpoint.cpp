// The WebSocket endpoint /chat/ws/{user_id}: the handshake check, one
// session per connection, and the module's declarations.
#include <map>
#include <mutex>
#include <optional>

#include "app/chat/chat.h"
#include "app/chat/client_messages.h"
#include "app/chat/models_chat.h"
#include "app/chat/startup.h"
#include "app/core/app.h"
#include "app/core/handler.h"
#include "platform/util/log.h"
#include "platform/sql/dialect.h"
#include "platform/web/error.h"
#include "platform/web/origin.h"

namespace novatrio::chat {

namespace sql = platform::sql;
namespace web = platform::web;

namespace {

constexpr const char* kTooBig = "Messaggio troppo grande";

// One live connection. The web layer hands it one frame at a time, in
// order; frames of different connections may be handled at the same time.
// Each frame opens its own database session: a session held for the life
// of every idle connection would empty the pool at a few dozen browsers.
class ChatSession : public web::WsSession {
 public:
  ChatSession(App& app, std::shared_ptr<ChatConnectionManager> manager, std::int64_t user_id, Json name)
      : app_(app), manager_(std::move(manager)), user_id_(user_id), name_(std::move(name)) {}

  void on_open(const std::shared_ptr<web::WebSocket>& socket) override {
    socket_ = socket;
    std::vector<std::int64_t> channels;
    {
      auto db = app_.db->session();
      for (const auto& c : member_channels(db, user_id_)) channels.push_back(c.id);
    }
    connection_ = manager_->connect(user_id_, name_, socket_, channels);
    if (!connection_) {
      platform::util::log_line(
          platform::util::LogLevel::error,
          "Errore WebSocket per utente " + std::to_string(user_id_) + ": troppe connessioni aperte");
      ended_ = true;
      socket_->close(1008, "Troppe connessioni aperte");
    }
  }

  void on_text(const std::string& text) override {
    // A connection the registry let go (access revoked, a refused send) serves nothing more.
    if (ended_ || !connection_ || !socket_->is_open()) return;
    if (text.size() > kMaxFrameBytes)
      return end(1009, kTooBig, "messaggio di " + std::to_string(text.size()) + " byte");
    try {
      handle_client_frame(Sender{app_, *manager_, *connection_, user_id_, name_}, text);
    } catch (const BadFrame& e) {
      end(1007, "Messaggio non valido", e.what());
    } catch (const std::exception& e) {
      end(1011, "Errore interno", e.what());
    }
  }

  std::string oversized_reason() const override { return kTooBig; }

  // The server closes such a connection itself.
  void on_oversized(std::size_t bytes) override {
    if (ended_) return;
    platform::util::log_line(platform::util::LogLevel::error, "Errore WebSocket per utente " +
                                                                  std::to_string(user_id_) + ": messaggio di " +
                                                                  std::to_string(bytes) + " byte");
    ended_ = true;
    if (connection_) manager_->connection_closed(*connection_);
  }

  // However the connection ended, the others hear of the user's departure
  // when this was the last connection (once: the registry forgets it).
  void on_close() override {
    if (connection_) manager_->connection_closed(*connection_);
  }

 private:
  // A failure while serving: this connection only ends.
  void end(std::uint16_t code, const char* reason, const std::string& what) {
    platform::util::log_line(platform::util::LogLevel::error,
                             "Errore WebSocket per utente " + std::to_string(user_id_) + ": " + what);
    ended_ = true;
    manager_->connection_closed(*connection_);
    socket_->close(code, reason);
  }

  App& app_;
  std::shared_ptr<ChatConnectionManager> manager_;
  std::int64_t user_id_;
  Json name_;
  std::shared_ptr<web::WebSocket> socket_;
  std::optional<ConnectionId> connection_;  // none when refused
  bool ended_ = false;
};

// The handshake: the signed session must name an active user, that user
// must be the path's, and a page of another site may not open the socket
// with this browser's cookie.
std::unique_ptr<web::WsSession> open_session(App& app, const std::shared_ptr<ChatConnectionManager>& manager,
                                             web::Request& req) {
  const web::WsRefusal refused{1008, "Utente non trovato"};
  if (!web::same_origin(req)) throw refused;
  auto db = app.db->session();
  std::optional<Utente> user;
  try {
    user = check_access(app, req, db, Access::user);
  } catch (const web::HttpError&) {
    throw refused;
  }
  if (!user || user->id != req.path_int("user_id")) throw refused;
  Json name = user->nome ? Json(*user->nome) : Json(nullptr);
  return std::make_unique<ChatSession>(app, manager, user->id, std::move(name));
}

// Channels gone from the database (a practice deleted with its channel)
// leave the live sets.
void forget_deleted_channels(Database& db, ChatConnectionManager& manager) {
  auto live = manager.live_channels();
  if (live.empty()) return;
  auto s = db.session();
  for (const auto& r :
       s.query("SELECT value FROM " + sql::list_rows() + " WHERE value NOT IN (SELECT id FROM chat_channels)",
               sql::List(live)))
    manager.drop_channel(r.get<std::int64_t>(0));
}

// The application's registry, its chat module's state.
std::shared_ptr<ChatConnectionManager> manager_of(const App& app) {
  auto m = app.state<ChatConnectionManager>();
  if (!m) throw std::logic_error("chat module not declared for this application");
  return m;
}

}  // namespace

ChatConnectionManager& chat_manager(const App& app) { return *manager_of(app); }

void declare_chat(App& app) {
  auto manager = std::make_shared<ChatConnectionManager>();
  app.set_state(manager);
  App* self = &app;
  app.startup_tasks.push_back({"keep_channel_ids_unique", [self] { keep_channel_ids_unique(*self->db); }});
  // In this order: old messages are linked only to a default channel that already existed.
  app.startup_tasks.push_back({"migrate_chat_to_channels", [self] { migrate_chat_to_channels(*self->db); }});
  app.startup_tasks.push_back({"init_default_chat_channel", [self] { init_default_chat_channel(*self->db); }});
  // The hook holds the registry: it lives at least as long as the application.
  app.user_created_hooks.push_back([owner = manager](platform::sql::Session& db, const Utente& u) {
    (void)owner;
    join_default_channel(db, u);
  });
  app.pratica_created_hooks.push_back([](platform::sql::Session& db, const Pratica& p) { open_pratica_channel(db, p); });
  app.pratica_deleted_hooks.push_back([self, owner = manager](std::int64_t) { forget_deleted_channels(*self->db, *owner); });
  // Whoever lost access is disconnected at once; the page's reconnection
  // then meets the handshake's check.
  app.user_access_revoked_hooks.push_back(
      [owner = manager](std::int64_t user_id) { owner->close_user(user_id, 1008, "Accesso revocato"); });
  // A restore brings other channels and memberships: every page reconnects
  // and its live set is read again from the restored database.
  app.restore_completed_hooks.push_back([owner = manager] {
    for (const auto& u : owner->get_online_users()) owner->close_user(u.user_id, 1012, "Dati ripristinati da un backup");
  });
}

void mount_chat(Routes& r) {
  App& app = r.app();
  auto manager = manager_of(app);
  r.router().websocket("/chat/ws/{user_id:int}",
                       [&app, manager](web::Request& req) { return open_session(app, manager, req); });
}

}  // namespace novatrio::chat
