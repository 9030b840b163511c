#pragma once
// The backups of the running server: its database copied through SQLite,
// and a restore that checks the archived database before anything moves,
// drains the pool, keeps the electronic invoices' transmission counter and
// the record ids from going back, and brings the restored database up to
// the tables this version declares.
#include <chrono>

#include "app/backup/backup.h"
#include "app/core/config/startup.h"

namespace novatrio {

struct App;

// How long a restore waits for the requests under way to give their
// database connections back.
inline constexpr std::chrono::seconds kRestoreDrainTimeout{20};

inline constexpr const char* kRestoreAdminOnly = "Solo un amministratore può ripristinare un backup.";

LiveDatabase live_database(App& app);

// The archive `filename` of the work folder restored in place under the
// running server; then the application's restore_completed_hooks run.
// Throws BackupError.
void restore_in_place(App& app, const std::string& filename);

// The start-up action: one backup with the configured retention and its
// console line; never throws.
void run_startup_backup(App& app);

// The launcher's reading of the configuration, with the recovery of
// recover_work_folder() around it: first in the installation folder, whose
// config/app.yaml an interrupted restore may have moved aside (the work
// folder is the installation folder unless configured otherwise), then in
// the work folder the configuration names. Throws ConfigError and
// BackupError.
config::StartupConfig recover_and_load_startup_config();

}  // namespace novatrio
