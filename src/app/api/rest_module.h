#pragma once
// The token REST interface as a module of the application: the token store,
// the routes under /api/v1 and /api/auth (in that order), and the page that
// shows its edit-conflict handling.
namespace novatrio {
struct App;
class Routes;
}  // namespace novatrio

namespace novatrio::api {

void declare_rest(App& app);
void mount_rest(Routes& r);

}  // namespace novatrio::api
