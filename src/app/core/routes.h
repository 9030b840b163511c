#pragma once
// Core's route groups, mounted by its module in this order.
namespace novatrio {

class Routes;

void mount_home(Routes& r);      // the home page and its two actions
void mount_utenti(Routes& r);    // users

}  // namespace novatrio
