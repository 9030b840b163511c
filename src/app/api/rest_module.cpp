#include "app/api/rest_module.h"

#include "app/api/api_auth.h"
#include "app/api/resources.h"
#include "app/api/token_store.h"
#include "app/app.h"

namespace novatrio::api {

void declare_rest(App& app) { app.token_store = std::make_shared<TokenStore>(); }

void mount_rest(Routes& r) {
  ApiRoutes api(r, std::make_shared<Catalog>());
  mount_api_v1(api);
  mount_api_auth(api);
  // Two editors of one person through the REST interface, side by side.
  r.get("/demo/conflict", [](Ctx& c) { return c.page("conflict_demo.html", {}); });
}

}  // namespace novatrio::api
