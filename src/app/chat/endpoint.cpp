// The WebSocket endpoint /chat/ws/{user_id}: the handshake check, one
// session per connection, and the module's declarations.
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/chat/chat.h"
#include "app/chat/client_messages.h"
#include "app/chat/startup.h"
#include "app/handler.h"
#include "app/models_chat.h"
#include "platform/web/error.h"
#include "platform/web/origin.h"

namespace novatrio::chat {

namespace web = platform::web;

namespace {

// The connection's socket as the registry sees it: remembers a send the web
// layer refused (a closed connection, or a full queue it drops the peer for),
// so that the closing that follows is known as a drop and not as a goodbye.
class TrackedSocket : public web::WebSocket {
 public:
  explicit TrackedSocket(std::shared_ptr<web::WebSocket> inner) : inner_(std::move(inner)) {}
  bool send_text(std::string text) override {
    bool ok = inner_->send_text(std::move(text));
    if (!ok) refused_ = true;
    return ok;
  }
  void close(std::uint16_t code, std::string reason) override { inner_->close(code, std::move(reason)); }
  bool is_open() const override { return inner_->is_open(); }
  bool refused() const { return refused_; }

 private:
  std::shared_ptr<web::WebSocket> inner_;
  std::atomic<bool> refused_{false};
};

// One live connection. The web layer hands it one frame at a time, in
// order; frames of different connections may be handled at the same time.
// Each frame opens its own database session: a session held for the life
// of every idle connection would empty the pool at a few dozen browsers.
class ChatSession : public web::WsSession {
 public:
  ChatSession(App& app, std::shared_ptr<ChatConnectionManager> manager, std::int64_t user_id, Json name)
      : app_(app), manager_(std::move(manager)), user_id_(user_id), name_(std::move(name)) {}

  void on_open(const std::shared_ptr<web::WebSocket>& socket) override {
    socket_ = std::make_shared<TrackedSocket>(socket);
    std::vector<std::int64_t> channels;
    {
      auto db = app_.db->session();
      for (const auto& c : member_channels(db, user_id_)) channels.push_back(c.id);
    }
    connection_ = manager_->connect(user_id_, name_, socket_, channels);
  }

  void on_text(const std::string& text) override {
    if (ended_) return;
    if (text.size() > kMaxFrameBytes)
      return end(1009, "Messaggio troppo grande", "messaggio di " + std::to_string(text.size()) + " byte");
    try {
      handle_client_frame(Sender{app_, *manager_, connection_, user_id_, name_}, text);
    } catch (const BadFrame& e) {
      end(1007, "Messaggio non valido", e.what());
    } catch (const std::exception& e) {
      end(1011, "Errore interno", e.what());
    }
  }

  // The server closes such a connection itself: unregistered as a failure.
  void on_oversized(std::size_t bytes) override {
    if (ended_) return;
    std::cout << "Errore WebSocket per utente " << user_id_ << ": messaggio di " << bytes << " byte" << std::endl;
    ended_ = true;
    manager_->disconnect(connection_);
  }

  void on_close() override {
    if (ended_) return;
    // A peer dropped for a refused send leaves without notice, even when
    // its closing comes before the broadcast that refused it has finished.
    if (socket_->refused()) manager_->disconnect(connection_);
    else manager_->connection_closed(connection_);
  }

 private:
  // A failure while serving: this connection only ends, unregistered
  // without notice to anyone.
  void end(std::uint16_t code, const char* reason, const std::string& what) {
    std::cout << "Errore WebSocket per utente " << user_id_ << ": " << what << std::endl;
    ended_ = true;
    manager_->disconnect(connection_);
    socket_->close(code, reason);
  }

  App& app_;
  std::shared_ptr<ChatConnectionManager> manager_;
  std::int64_t user_id_;
  Json name_;
  std::shared_ptr<TrackedSocket> socket_;
  ConnectionId connection_ = 0;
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

std::mutex registry_mutex;

// Each application's registry, found by the application; the application
// owns it (through its hooks, below), this map only points at it.
std::map<const App*, std::weak_ptr<ChatConnectionManager>>& registry() {
  static std::map<const App*, std::weak_ptr<ChatConnectionManager>> r;
  return r;
}

std::shared_ptr<ChatConnectionManager> manager_of(const App& app) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(&app);
  auto m = it == registry().end() ? nullptr : it->second.lock();
  if (!m) throw std::logic_error("chat module not declared for this application");
  return m;
}

}  // namespace

ChatConnectionManager& chat_manager(const App& app) { return *manager_of(app); }

void declare_chat(App& app) {
  auto manager = std::make_shared<ChatConnectionManager>();
  {
    std::lock_guard lock(registry_mutex);
    registry()[&app] = manager;
  }
  App* self = &app;
  // In this order: old messages are linked only to a default channel that already existed.
  app.startup_tasks.push_back({"migrate_chat_to_channels", [self] { migrate_chat_to_channels(*self->db); }});
  app.startup_tasks.push_back({"init_default_chat_channel", [self] { init_default_chat_channel(*self->db); }});
  // The hook holds the registry: it lives at least as long as the application.
  app.user_created_hooks.push_back([owner = manager](platform::sql::Session& db, const Utente& u) {
    (void)owner;
    join_default_channel(db, u);
  });
  app.pratica_created_hooks.push_back([](platform::sql::Session& db, const Pratica& p) { open_pratica_channel(db, p); });
}

void mount_chat(Routes& r) {
  App& app = r.app();
  auto manager = manager_of(app);
  r.router().websocket("/chat/ws/{user_id:int}",
                       [&app, manager](web::Request& req) { return open_session(app, manager, req); });
}

}  // namespace novatrio::chat
