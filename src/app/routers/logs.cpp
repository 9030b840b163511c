#include "app/app.h"

namespace novatrio {

void mount_logs(platform::web::Router&, App&) {}

}  // namespace novatrio
