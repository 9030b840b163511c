#pragma once
// The registry's route groups, mounted by its module in this order.
namespace novatrio {

class Routes;

void mount_persone(Routes& r);   // people and their documents
void mount_pratiche(Routes& r);  // practices, parties, their documents
void mount_logs(Routes& r);      // the operation log

}  // namespace novatrio
