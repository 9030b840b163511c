#include "app/app.h"

namespace novatrio {

void mount_password(platform::web::Router&, App&) {}

}  // namespace novatrio
