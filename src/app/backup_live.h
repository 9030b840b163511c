#pragma once
// The backups of the running server: its database copied through SQLite,
// and a restore that drains the pool, keeps the electronic invoices'
// transmission counter from going back, and brings the restored database
// up to the tables this version declares.
#include <chrono>

#include "app/backup.h"

namespace novatrio {

struct App;

// How long a restore waits for the requests under way to give their
// database connections back.
inline constexpr std::chrono::seconds kRestoreDrainTimeout{20};

inline constexpr const char* kRestoreAdminOnly = "Solo un amministratore può ripristinare un backup.";

LiveDatabase live_database(App& app);

// The start-up action: one backup with the configured retention and its
// console line; never throws.
void run_startup_backup(App& app);

}  // namespace novatrio
