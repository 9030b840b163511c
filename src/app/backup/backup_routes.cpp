// The backups module: the automatic backup at start-up, the three JSON
// routes (a backup or a restore on demand runs as a job), the archive
// download and the "Backup" page.
#include "app/backup/module.h"

#include <mutex>
#include <shared_mutex>

#include "app/backup/backup.h"
#include "app/backup/backup_live.h"
#include "app/core/app.h"
#include "app/core/handler.h"
#include "app/core/jobs_routes.h"
#include "platform/util/log.h"
#include "platform/util/rate_limit.h"
#include "platform/web/error.h"

namespace novatrio {

namespace web = platform::web;
namespace fs = std::filesystem;
using platform::Json;

namespace {

// Backups may run side by side; a restore runs alone, so that no archive
// catches the work folder half replaced.
std::shared_mutex& work_folder_lock() {
  static std::shared_mutex m;
  return m;
}

Json failure(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }
Json failure(const std::exception& e) { return failure(std::string(e.what())); }

// Each backup on demand is a whole copy of the work folder kept for days:
// a few an hour per user is all an office needs, and no one fills the disk.
constexpr std::size_t kOnDemandBackupsPerHour = 6;
const std::string kTooManyBackups =
    "Hai già creato " + std::to_string(kOnDemandBackupsPerHour) + " backup nell'ultima ora: riprova più tardi.";

// Archiving reports the bytes written against the folder's size.
BackupProgressFn job_progress(Progress& progress) {
  auto console = console_backup_progress();
  progress.step("Archiviazione della cartella di lavoro", 0, "byte");
  return [console, &progress, total = std::uint64_t(0)](const BackupProgress& p) mutable {
    if (console) console(p);
    if (p.bytes_total != total) {
      total = p.bytes_total;
      progress.step("Archiviazione della cartella di lavoro", total, "byte");
    }
    progress.advance(p.bytes);
  };
}

// The routes answer a script: the job's page and state, or a refusal.
web::Response backup_now(Ctx& c, platform::util::RateLimiter& per_user) {
  c.db = {};  // the copy of the database takes a connection of its own
  if (!per_user.try_acquire(std::to_string(c.me().id))) return web::Response::json(failure(kTooManyBackups));
  jobs::Spec job("backup", "Backup della cartella di lavoro", "/settings/backup", "Torna ai backup");
  job.work = [&app = c.app](Progress& progress) {
    try {
      std::shared_lock lock(work_folder_lock());
      const auto& s = app.settings;
      LiveDatabase live = live_database(app);
      fs::path archive =
          create_backup(s.work_dir, s.backup_max_files, s.backup_max_age_days, &live, job_progress(progress));
      std::string message = "Backup completato. File creato in: " + archive.string();
      jobs::Outcome done = jobs::go_to("/settings/backup", message);
      done.json = {{"ok", true}, {"message", message}};
      return done;
    } catch (const std::exception& e) {
      throw jobs::Failure(e.what());
    }
  };
  return jobs::start_for_script(c, std::move(job));
}

web::Response list_now(Ctx& c) {
  try {
    Json list = Json::array();
    for (const auto& b : list_backups(c.app.settings.work_dir))
      list.push_back({{"filename", b.filename}, {"mtime", b.mtime}, {"label", b.label}});
    return web::Response::json({{"ok", true}, {"backups", std::move(list)}});
  } catch (const std::exception& e) {
    return web::Response::json(failure(e));
  }
}

web::Response restore_now(Ctx& c) {
  if (!c.admin()) return web::Response::json({{"ok", false}, {"error", kRestoreAdminOnly}});
  c.db = {};
  std::string filename = c.req.text("filename").value_or("");
  try {
    const fs::path& work_dir = c.app.settings.work_dir;
    if (filename.empty()) {
      auto all = list_backups(work_dir);
      if (all.empty()) throw BackupError("Nessun file di backup disponibile.");
      filename = all.front().filename;
    }
    backup_file_path(work_dir, filename);  // a name that is no archive is refused at once
  } catch (const std::exception& e) {
    return web::Response::json(failure(e));
  }
  // The database is swapped with no other job using it (the pool is drained).
  jobs::Spec job("restore", "Ripristino del backup", "/settings/backup", "Torna ai backup");
  job.touches = jobs::Touches::database_alone;
  job.work = [&app = c.app, filename, by = c.me().email.value_or("?")](Progress& progress) {
    progress.step("Ripristino di " + filename);
    try {
      std::unique_lock lock(work_folder_lock());
      restore_in_place(app, filename);
    } catch (const std::exception& e) {
      throw jobs::Failure(e.what());
    }
    platform::util::log_line(platform::util::LogLevel::info, "[Novatrio] Ripristino completato dal backup '" +
                                                                 filename + "' (richiesto da " + by + ")");
    std::string message =
        "Ripristino completato dal backup '" + filename + "'. È consigliato chiudere e riaprire Novatrio.";
    jobs::Outcome done = jobs::go_to("/settings/backup", message);
    done.json = {{"ok", true}, {"message", message}};
    return done;
  };
  return jobs::start_for_script(c, std::move(job));
}

web::Response download(Ctx& c) {
  c.db = {};
  std::string filename = c.req.text("filename").value_or("");
  fs::path archive;
  try {
    archive = backup_file_path(c.app.settings.work_dir, filename);
  } catch (const BackupError&) {
    throw web::HttpError(404, "Backup non trovato.");
  }
  return web::Response::send_file(archive, "application/zip", filename);
}

// 12 byte, 3,4 kB, 12,3 MB, 1,2 GB
std::string human_size(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " byte";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  auto tenths = static_cast<long long>(v * 10 + 0.5);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + units[u];
}

// "2025-11-18 10:15:30" as 18/11/2025 10:15
std::string shown_time(const std::string& mtime) {
  if (mtime.size() < 16) return mtime;
  return mtime.substr(8, 2) + "/" + mtime.substr(5, 2) + "/" + mtime.substr(0, 4) + " " + mtime.substr(11, 5);
}

web::Response backup_page(Ctx& c) {
  const auto& s = c.app.settings;
  jinja::List rows;
  std::vector<BackupListing> all;
  std::string error;
  try {
    all = list_backups(s.work_dir);
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::uintmax_t total = 0;
  for (const auto& b : all) {
    total += b.size;
    rows.push_back(jinja::Map{{"filename", b.filename},
                              {"label", b.label},
                              {"mtime", b.mtime},
                              {"date", shown_time(b.mtime)},
                              {"size", human_size(b.size)}});
  }
  jinja::Map ctx;
  ctx.set("backups", jinja::Value(std::move(rows)));
  ctx.set("total_size", human_size(total));
  ctx.set("list_error", error);
  ctx.set("work_dir", s.work_dir.string());
  ctx.set("backup_dir", (s.work_dir / "backups").string());
  ctx.set("max_files", s.backup_max_files);
  ctx.set("max_age_days", s.backup_max_age_days);
  return c.page("backup.html", std::move(ctx));
}

void declare_backup(App& app) {
  App* self = &app;
  app.startup_actions.push_back({"Backup automatico", [self] { run_startup_backup(*self); }});
  app.nav_settings.push_back({50, "/settings/backup", "Backup", "Copie della cartella di lavoro e ripristino."});
}

void mount_backup(Routes& r) {
  auto per_user = std::make_shared<platform::util::RateLimiter>(kOnDemandBackupsPerHour, std::chrono::hours(1));
  r.post("/tools/backup-now", [per_user](Ctx& c) { return backup_now(c, *per_user); }).runs_long();
  r.get("/tools/list-backups", list_now);
  r.post("/tools/restore-now", {web::query("filename")}, restore_now).runs_long();
  r.get("/tools/download-backup", {web::query("filename", web::Kind::Text, web::required)}, download,
        Access::admin_or_403)
      .runs_long();
  r.get("/settings/backup", backup_page);
}

}  // namespace

Module backup_module() { return {"backup", {}, declare_backup, mount_backup}; }

}  // namespace novatrio
