#include "app/app.h"

namespace novatrio {

void mount_pratiche(platform::web::Router&, App&) {}

}  // namespace novatrio
