#include "app/app.h"

namespace novatrio {

void mount_email(platform::web::Router&, App&) {}

}  // namespace novatrio
