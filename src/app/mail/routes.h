#pragma once
// The mail area's route groups beside its settings pages.
namespace novatrio {

class Routes;

// The forgotten password: a temporary password by mail.
void mount_password(Routes& r);

}  // namespace novatrio
