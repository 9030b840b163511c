#pragma once
// Routes with a declared access rule. The guard of the rule runs before the
// body is read and the inputs are converted; the handler then receives one
// context: the request, the request's database session (the guard's own,
// taking its connection at first use), the signed-in user.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/body_limits.h"
#include "app/core/models.h"
#include "app/core/render.h"
#include "platform/sql/db.h"
#include "platform/web/router.h"

namespace novatrio {

struct App;

enum class Access {
  anyone,        // no sign-in
  visitor,       // no sign-in, but a state-changing request must come from this site (the sign-in form)
  user,          // the session guard: 303 to /login, a stale user_id cleared
  signed_in,     // the users pages: 303 to /login, the session left as it is
  admin,         // the users and mail pages: as signed_in, and a non-administrator goes to /ui
  admin_or_403,  // the session guard, then 403 "Accesso non autorizzato." for a non-administrator
  api,           // a bearer token of the REST interface: 401 otherwise; no origin check, as no
                 // browser sends the token on its own
};

struct Ctx {
  App& app;
  platform::web::Request& req;
  // The request's one session; a handler that hands its work to another
  // connection (a backup's copy) may let it go with `c.db = {}`.
  platform::sql::Session& db;
  std::optional<Utente> user;  // set for every access rule but anyone/visitor

  // The signed-in user; only for routes whose rule requires one. Elsewhere
  // it throws a logic error, which the server logs and answers 500.
  const Utente& me() const;
  bool admin() const { return user && user->is_admin; }
  // A page with `request` and, when signed in, `current_user`.
  platform::web::Response page(const std::string& name, jinja::Map context, int status = 200) const;
};

using CtxHandler = std::function<platform::web::Response(Ctx&)>;

// Declares the routes of one area on the router, each with its rule.
class Routes {
 public:
  Routes(platform::web::Router& router, App& app) : router_(router), app_(app) {}

  platform::web::Route& get(std::string pattern, CtxHandler h, Access a = Access::user) {
    return add("GET", std::move(pattern), {}, std::move(h), a);
  }
  platform::web::Route& get(std::string pattern, std::vector<platform::web::Input> in, CtxHandler h,
                            Access a = Access::user) {
    return add("GET", std::move(pattern), std::move(in), std::move(h), a);
  }
  platform::web::Route& post(std::string pattern, CtxHandler h, Access a = Access::user) {
    return add("POST", std::move(pattern), {}, std::move(h), a);
  }
  platform::web::Route& post(std::string pattern, std::vector<platform::web::Input> in, CtxHandler h,
                             Access a = Access::user) {
    return add("POST", std::move(pattern), std::move(in), std::move(h), a);
  }
  platform::web::Route& add(std::string method, std::string pattern, std::vector<platform::web::Input> in,
                            CtxHandler h, Access a);

  platform::web::Router& router() { return router_; }
  App& app() { return app_; }

 private:
  platform::web::Router& router_;
  App& app_;
};

// The guard of a rule as a plain check, for handlers outside Routes (the
// WebSocket handshake); returns the user the rule let through.
std::optional<Utente> check_access(App& app, platform::web::Request& req, platform::sql::Session& db, Access a);

// The rule a route was declared with through Routes; nothing for a route
// that has a guard of another kind.
std::optional<Access> declared_access(const platform::web::Route& route);

}  // namespace novatrio
