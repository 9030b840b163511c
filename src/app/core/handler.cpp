#include "app/core/handler.h"

#include <stdexcept>

#include "app/core/app.h"
#include "app/core/auth.h"
#include "platform/web/error.h"
#include "platform/web/origin.h"

namespace novatrio {

namespace web = platform::web;

namespace {

bool changes_state(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What the guard found, for the handler: the user, and the request's
// session, whose connection the guard's lookup may already hold.
struct GuardState {
  platform::sql::Session db;
  std::optional<Utente> user;
};

// The guard of a declared rule; a type of its own, so that the rule can be
// read back from the route.
struct AccessGuard {
  App* app;
  Access access;

  void operator()(web::Request& req) const {
    auto state = std::make_shared<GuardState>();
    state->db = app->db->lazy_session();
    state->user = check_access(*app, req, state->db, access);
    // A body still on its way may take minutes (an upload): its wait holds
    // no connection of the pool, the handler takes one again.
    if (!req.body_at_hand) state->db.let_go();
    req.state = std::move(state);
  }
};

}  // namespace

std::optional<Utente> check_access(App& app, web::Request& req, platform::sql::Session& db, Access a) {
  std::optional<Utente> user;
  switch (a) {
    case Access::anyone:
    case Access::visitor:
      break;
    case Access::user:
      user = get_current_user(req, db);
      break;
    case Access::admin_or_403:
      user = get_current_user(req, db);
      if (!user->is_admin) throw web::HttpError(403, "Accesso non autorizzato.");
      break;
    case Access::api:
      // Tokens travel in a header no other site can make a browser send.
      return app.verify_api_token(app, req, db);
    case Access::signed_in:
    case Access::admin:
      user = get_logged_in_user(req, db);
      if (!user) throw web::HttpError::redirect("/login", 303);
      if (a == Access::admin && !user->is_admin) throw web::HttpError::redirect("/ui", 303);
      break;
  }
  // A form of another site posting with this browser's cookie (or signing it
  // in to another account) is refused; a request without Origin or Referer
  // is let through, as browsers send one of them on cross-site posts.
  if (a != Access::anyone && changes_state(req.method) && !web::same_origin(req))
    throw web::HttpError(403, "Richiesta rifiutata: proviene da un altro sito.");
  return user;
}

const Utente& Ctx::me() const {
  // The route's declaration is at fault, not the request.
  if (!user) throw std::logic_error("Ctx::me() without a signed-in user: the route's access rule does not require one");
  return *user;
}

web::Response Ctx::page(const std::string& name, jinja::Map context, int status) const {
  if (user && !context.contains("current_user")) context.set("current_user", user_value(*user));
  return app.renderer->page(req, name, std::move(context), status);
}

web::Route& Routes::add(std::string method, std::string pattern, std::vector<web::Input> in, CtxHandler h,
                        Access a) {
  App& app = app_;
  web::Route& route = router_.add(std::move(method), std::move(pattern), std::move(in),
                                  [&app, h = std::move(h)](web::Request& req) {
                                    auto state = std::static_pointer_cast<GuardState>(req.state);
                                    if (!state) {
                                      state = std::make_shared<GuardState>();
                                      state->db = app.db->lazy_session();
                                    }
                                    // What the handler left uncommitted is rolled back, and
                                    // the connection goes back, before the answer is written.
                                    struct LetGo {
                                      platform::sql::Session& db;
                                      ~LetGo() { db = {}; }
                                    } let_go{state->db};
                                    Ctx ctx{app, req, state->db, std::move(state->user)};
                                    return h(ctx);
                                  });
  if (a != Access::anyone) route.guarded(AccessGuard{&app, a});
  return route;
}

std::optional<Access> declared_access(const web::Route& route) {
  if (!route.guard) return Access::anyone;
  if (const auto* g = route.guard.target<AccessGuard>()) return g->access;
  return std::nullopt;
}

}  // namespace novatrio
