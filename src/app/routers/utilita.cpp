#include "app/app.h"

namespace novatrio {

void mount_utilita(platform::web::Router&, App&) {}

}  // namespace novatrio
