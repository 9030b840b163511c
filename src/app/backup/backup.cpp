// Making, listing and pruning the backup archives of the work folder.
#include "app/backup/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "app/backup/backup_detail.h"
#include "app/core/private_files.h"
#include "platform/util/log.h"
#include "platform/zip/zip.h"

namespace novatrio {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace backup_detail {

std::string local_stamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string why(const std::exception& e) {
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string s = fe->code().message();
    if (!fe->path1().empty()) s += ": " + fe->path1().string();
    return s;
  }
  return e.what();
}

fs::path folder_path(const fs::path& p) {
  fs::path out = fs::absolute(p).lexically_normal();
  return out.has_filename() ? out : out.parent_path();
}

fs::path backup_dir(const fs::path& work_dir) { return folder_path(work_dir) / "backups"; }

bool is_backup_name(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".zip";
}

std::optional<std::string> database_entry(const fs::path& work_dir, const LiveDatabase& db) {
  std::error_code ec, ec2;
  fs::path file = fs::weakly_canonical(fs::absolute(db.file), ec);
  fs::path root = fs::weakly_canonical(work_dir, ec2);
  if (ec || ec2) return std::nullopt;
  fs::path rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  for (const auto& part : rel.parent_path())
    if (part == "backups") return std::nullopt;
  return rel.generic_string();
}

}  // namespace backup_detail

using namespace backup_detail;

namespace {

// The days of daily restore points the count rule spares when the age rule
// is off.
constexpr long kDailyRestorePointDays = 30;

// What an archive holds: relative name, the file, its size when listed.
struct Item {
  std::string name;
  fs::path path;
  std::uintmax_t size = 0;
};

// Every file below root, not descending into folders named `backups` nor
// through links to folders (which could lead round in a circle); links to
// files are stored as the files they name. `skip` are files left out.
std::vector<Item> collect(const fs::path& root, const std::vector<fs::path>& skip) {
  std::vector<Item> out;
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      const std::string name = e.path().filename().string();
      if (prefix.empty() && is_restore_name(name)) continue;  // a restore under way, not the office's
      if (fs::is_directory(e.symlink_status(ec))) {
        if (name != "backups") pending.emplace_back(e.path(), prefix + name + "/");
        continue;
      }
      if (!fs::is_regular_file(e.status(ec))) continue;  // sockets, pipes, broken links, removed meanwhile
      if (std::find(skip.begin(), skip.end(), e.path()) != skip.end()) continue;
      std::uintmax_t size = e.file_size(ec);
      out.push_back({prefix + name, e.path(), ec ? 0 : size});
    }
  }
  std::sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  return out;
}

// Copies of the database left by a backup that never finished.
void remove_stale_snapshots(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code e2;
    if (name.rfind(".snapshot-", 0) == 0 && now - it->last_write_time(e2) > chr::hours(1) && !e2)
      fs::remove(it->path(), e2);
  }
}

// "<prefix><pid>-<n><suffix>": the process that made it can be told from
// the name, so that start-up leaves alone what another live process writes.
fs::path new_private_name(const fs::path& dir, std::string_view prefix, const char* suffix) {
  static std::atomic<unsigned> counter{0};
  return dir / (std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter) + suffix);
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

void write_archive(const fs::path& archive, const std::vector<Item>& items, const BackupProgressFn& progress) {
  auto w = platform::zip::Writer::to_file(archive);
  // The fastest deflate: the backup runs at every start before the server
  // listens, and most of an office's files (scans, photos, PDFs, office
  // documents) come compressed already; zlib's default level made the
  // archive 2% smaller in 60% more time on the benchmark's folder.
  w.set_deflate_level(1);
  BackupProgress total;
  total.files_total = items.size();
  for (const auto& i : items) total.bytes_total += i.size;
  if (progress)
    w.on_progress([&](const platform::zip::Progress& p) {
      BackupProgress now = total;
      now.files = p.files;
      now.bytes = p.bytes;
      progress(now);
    });
  for (const auto& i : items) w.add_file(i.name, i.path);
  w.finish();
  for (const auto& name : w.skipped())
    platform::util::log_line(platform::util::LogLevel::warning,
                             "[Novatrio] Backup: file rimosso durante la copia, non incluso: " + name);
}

}  // namespace

fs::path get_work_dir_from_attachments(const fs::path& attachments_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(attachments_dir);
  fs::path resolved = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : resolved).parent_path();
}

fs::path create_backup(const fs::path& work_dir_in, std::optional<int> max_files, std::optional<int> max_age_days,
                       const LiveDatabase* db, const BackupProgressFn& progress) {
  const fs::path work_dir = folder_path(work_dir_in);
  if (!fs::is_directory(work_dir)) throw BackupError("La cartella di lavoro non esiste: " + work_dir.string());
  const fs::path dir = backup_dir(work_dir);
  try {
    create_private_directories(dir);
    remove_stale_snapshots(dir);
    const fs::path archive = dir / ("Novatrio-backup-" + local_stamp("%Y%m%d-%H%M%S") + ".zip");

    // The database first: the copy is the state at the moment the backup began.
    std::vector<fs::path> skip;
    RemoveOnExit snapshot;
    std::optional<std::string> db_name = db ? database_entry(work_dir, *db) : std::nullopt;
    if (db_name) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) skip.push_back(work_dir / (*db_name + suffix));
      if (fs::exists(work_dir / *db_name)) {
        snapshot.path = new_private_name(dir, kSnapshotPrefix, ".db");
        db->snapshot(snapshot.path);
      }
    }
    std::vector<Item> items = collect(work_dir, skip);
    if (!snapshot.path.empty()) items.push_back({*db_name, snapshot.path, fs::file_size(snapshot.path)});
    // It holds the database and the installation's secrets: written under a
    // name no listing shows, into a file made 0600 before the first byte
    // (libzip's own temporary file beside it takes that file's mode), and
    // named as a backup only once complete.
    RemoveOnExit partial{new_private_name(dir, kPartialPrefix, "")};
    write_private_file(partial.path, "");
    write_archive(partial.path, items, progress);
    ::chmod(partial.path.c_str(), 0600);  // an archive without entries is written anew
    fs::rename(partial.path, archive);
    partial.path.clear();
    if (max_files || max_age_days) cleanup_backups(work_dir, max_files, max_age_days);
    return archive;
  } catch (const BackupError&) {
    throw;
  } catch (const std::exception& e) {
    throw BackupError("Backup non riuscito: " + why(e));
  }
}

std::vector<BackupListing> list_backups(const fs::path& work_dir_in) {
  const fs::path dir = backup_dir(work_dir_in);
  std::vector<BackupListing> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    std::string name = it->path().filename().string();
    if (!is_backup_name(name) || !it->is_regular_file(e2)) continue;
    BackupListing b;
    b.filename = name;
    b.modified = it->last_write_time(e2);
    b.size = it->file_size(e2);
    if (e2) continue;  // removed meanwhile
    auto sys = chr::time_point_cast<chr::system_clock::duration>(fs::file_time_type::clock::to_sys(b.modified));
    std::time_t t = chr::system_clock::to_time_t(sys);
    std::tm tm{};
    localtime_r(&t, &tm);
    char full[32], minutes[32];
    std::strftime(full, sizeof full, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(minutes, sizeof minutes, "%Y-%m-%d %H:%M", &tm);
    b.mtime = full;
    b.label = name + " (" + minutes + ")";
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const BackupListing& a, const BackupListing& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.filename > b.filename;
  });
  return out;
}

void cleanup_backups(const fs::path& work_dir, std::optional<int> max_files, std::optional<int> max_age_days) {
  if (!max_files && !max_age_days) return;
  const fs::path dir = backup_dir(work_dir);
  std::vector<BackupListing> kept = list_backups(work_dir);  // newest first
  if (kept.empty()) return;
  std::error_code ec;
  if (max_age_days && *max_age_days > 0) {
    const auto now = fs::file_time_type::clock::now();
    std::erase_if(kept, [&](const BackupListing& b) {
      auto days = chr::floor<chr::days>(now - b.modified).count();
      if (days <= *max_age_days) return false;
      fs::remove(dir / b.filename, ec);  // one that cannot be deleted takes no further part
      return true;
    });
  }
  if (max_files && *max_files > 0) {
    const auto now = fs::file_time_type::clock::now();
    const long window = max_age_days && *max_age_days > 0 ? *max_age_days : kDailyRestorePointDays;
    std::set<long> days_seen;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const long day = chr::floor<chr::days>(now - kept[i].modified).count();
      const bool newest_of_its_day = days_seen.insert(day).second;  // newest first
      if (i < static_cast<std::size_t>(*max_files) || (newest_of_its_day && day <= window)) continue;
      fs::remove(dir / kept[i].filename, ec);
    }
  }
}

fs::path backup_file_path(const fs::path& work_dir, const std::string& filename) {
  const fs::path dir = backup_dir(work_dir);
  BackupError invalid("File di backup non valido: " + filename);
  // A name, not a path: no separators, nothing that would end it early.
  if (filename.empty() || filename.size() > 255 || filename == "." || filename == "..") throw invalid;
  for (unsigned char c : filename)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') throw invalid;
  if (!is_backup_name(filename)) throw invalid;
  std::error_code ec;
  fs::path target = fs::canonical(dir / filename, ec);
  if (ec || !fs::is_regular_file(target, ec) || target.parent_path() != fs::canonical(dir, ec) || ec) throw invalid;
  return dir / filename;
}

std::string inside_name(const std::string& entry_name) {
  std::string out;
  std::size_t start = 0;
  while (start <= entry_name.size()) {
    std::size_t end = entry_name.find_first_of("/\\", start);
    if (end == std::string::npos) end = entry_name.size();
    std::string part = entry_name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

BackupProgressFn console_backup_progress() {
  struct State {
    chr::steady_clock::time_point start = chr::steady_clock::now();
    chr::steady_clock::time_point last = start;
  };
  auto st = std::make_shared<State>();
  return [st](const BackupProgress& p) {
    auto now = chr::steady_clock::now();
    if (now - st->start < chr::seconds(2) || now - st->last < chr::seconds(2)) return;
    st->last = now;
    const auto mb = [](std::uint64_t b) { return std::to_string((b + (1u << 19)) >> 20); };
    unsigned pct = p.bytes_total ? static_cast<unsigned>(std::min<std::uint64_t>(100, p.bytes * 100 / p.bytes_total))
                                 : 0;
    platform::util::log_line(platform::util::LogLevel::info, "[Novatrio] Backup in corso: " + std::to_string(pct) +
                                                                 "% (" + std::to_string(p.files) + " di " +
                                                                 std::to_string(p.files_total) + " file, " +
                                                                 mb(p.bytes) + " di " + mb(p.bytes_total) + " MB)");
  };
}

}  // namespace novatrio
