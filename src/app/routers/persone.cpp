#include "app/app.h"

namespace novatrio {

void mount_persone(platform::web::Router&, App&) {}

}  // namespace novatrio
