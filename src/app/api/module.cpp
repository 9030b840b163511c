#include "app/api/module.h"

#include "app/api/api_auth.h"
#include "app/api/resources.h"
#include "app/api/token_store.h"
#include "app/core/app.h"

namespace novatrio {

namespace {

// A user's access ends with their tokens; a restore ends every token. The
// store is the module's state; the hooks find it through the application.
void declare_rest(App& app) {
  app.set_state(std::make_shared<api::TokenStore>());
  app.verify_api_token = api::verify_api_token;
  App* self = &app;
  app.user_access_revoked_hooks.push_back(
      [self](std::int64_t user_id) { self->state<api::TokenStore>()->revoke_all_user_tokens(user_id); });
  app.restore_completed_hooks.push_back([self] { self->state<api::TokenStore>()->revoke_all(); });
}

// REST resources under /api/v1, then sign-in under /api/auth.
void mount_rest(Routes& r) {
  api::ApiRoutes api(r, std::make_shared<api::Catalog>());
  api::mount_api_v1(api);
  api::mount_api_auth(api);
  // Two editors of one person through the REST interface, side by side.
  r.get("/demo/conflict", [](Ctx& c) { return c.page("conflict_demo.html", {}); });
}

}  // namespace

Module api_module() { return {"api", {}, declare_rest, mount_rest}; }

}  // namespace novatrio
