// Backup and restore of a generated work folder: by default 500 MB in 2,000
// files (scans and photos that do not compress, PDFs and office documents
// that partly do, one 60 MB file), 10,000 people in the database. Times the
// start-up backup (preparation: the database copy and the walk; then the
// archive write), the peak memory it adds, and a restore through the route.
//   backup_bench [megabytes = 500] [files = 2000]
#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "app/backup/backup.h"
#include "app/backup/backup_live.h"
#include "app_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// kB of /proc/self/status's line `key` (VmRSS, VmHWM).
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Random bytes, or text that deflates about four to one.
void write_file(const fs::path& p, std::uint64_t size, bool compressible, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  static const char* words[] = {"atto ", "citazione ", "udienza ", "tribunale ", "sentenza ", "ricorso ",
                                "parte ", "avvocato ", "giudice ", "termine "};
  std::string buf(1 << 20, '\0');
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (compressible) {
      std::size_t i = 0;
      while (i < n) {
        const char* w = words[rng() % 10];
        for (; *w && i < n; ++w) buf[i++] = *w;
        if (rng() % 8 == 0 && i < n) buf[i++] = static_cast<char>('0' + rng() % 10);
      }
    } else {
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&buf[i], &v, 8);
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::uint64_t generate_files(const fs::path& attachments, const fs::path& work, std::uint64_t total, int files) {
  std::mt19937_64 rng(20251118);
  std::lognormal_distribution<double> spread(0.0, 1.0);
  const std::uint64_t big = std::min<std::uint64_t>(60ull << 20, total / 4);
  std::vector<double> w(static_cast<std::size_t>(files - 1));
  double sum = 0;
  for (auto& x : w) sum += (x = spread(rng));
  std::uint64_t written = 0;
  write_file(attachments / "pratiche" / "1" / "fascicolo-scansionato.pdf", big, false, rng);
  written += big;
  for (int i = 0; i + 1 < files; ++i) {
    auto size = static_cast<std::uint64_t>(static_cast<double>(total - big) * w[static_cast<std::size_t>(i)] / sum);
    int kind = i % 10;  // 4 photos and scans, 3 PDFs, 3 office documents
    fs::path p;
    bool compressible = false;
    if (kind < 4) {
      p = attachments / "persone" / std::to_string(1 + i % 400) / ("foto-" + std::to_string(i) + ".jpg");
    } else if (kind < 7) {
      p = attachments / "pratiche" / std::to_string(1 + i % 300) / ("atto-" + std::to_string(i) + ".pdf");
      compressible = i % 2 == 0;
    } else {
      p = work / "Formulario" / ("modello-" + std::to_string(i) + ".docx");
      compressible = i % 3 == 0;
    }
    write_file(p, size, compressible, rng);
    written += size;
  }
  return written;
}

void generate_people(apptest::AppFixture& f) {
  auto db = f.db();
  db.begin_write();
  for (int i = 0; i < 10'000; ++i)
    db.exec("INSERT INTO persone (cognome, nome, citta, note) VALUES (?, ?, ?, ?)", "Cognome" + std::to_string(i),
            "Nome" + std::to_string(i % 97), std::string(i % 2 ? "Milano" : "Roma"),
            std::string(200, static_cast<char>('a' + i % 26)));
  db.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 500;
  const int files = argc > 2 ? std::stoi(argv[2]) : 2000;
  std::cout.setf(std::ios::fixed);
  std::cout.precision(2);
  apptest::AppFixture f;
  auto t = Clock::now();
  std::uint64_t bytes = generate_files(f.app->settings.attachments_dir, f.app->settings.work_dir, megabytes << 20, files);
  generate_people(f);
  // Signed in before the backup: a session signed in later may not survive
  // the restore (its password stamp is the archive's).
  auto c = f.signed_in();
  std::cerr << "generated " << (bytes >> 20) << " MB in " << files << " files (" << seconds_since(t) << " s)\n";

  // The start-up backup, in its phases.
  const long rss_before = status_kb("VmRSS");
  reset_peak_rss();
  auto live = novatrio::live_database(*f.app);
  Clock::time_point start = Clock::now(), first_write{};
  auto archive = novatrio::create_backup(f.app->settings.work_dir, 30, 30, &live, [&](const novatrio::BackupProgress&) {
    if (first_write == Clock::time_point{}) first_write = Clock::now();
  });
  double total_s = seconds_since(start);
  double prepare_s = std::chrono::duration<double>(first_write - start).count();
  const long peak = status_kb("VmHWM");
  auto archive_mb = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  std::cout << "backup: " << (bytes >> 20) << " MB in " << files << " files -> " << archive_mb << " MB archive\n"
            << "  total " << total_s << " s (preparation: database copy and walk " << prepare_s << " s; archive write "
            << total_s - prepare_s << " s, " << static_cast<double>(bytes >> 20) / (total_s - prepare_s)
            << " MB/s)\n"
            << "  memory: resident " << rss_before / 1024 << " MB before, peak " << peak / 1024 << " MB during (+"
            << (peak - rss_before) / 1024 << " MB; largest file 60 MB)\n";

  // The same through the start-up event, as the program runs it.
  t = Clock::now();
  novatrio::run_startup_event(*f.app);
  std::cout << "start-up event with the backup: " << seconds_since(t) << " s\n";

  // A restore through the route, the server running.
  t = Clock::now();
  auto r = c.request("POST", "/tools/restore-now?filename=" + archive.filename().string());
  double restore_s = seconds_since(t);
  std::cout << "restore through /tools/restore-now: " << restore_s << " s (" << r.body.substr(0, 40) << "…)\n";
  t = Clock::now();
  int status = c.get("/persone").status;
  std::cout << "first page after the restore: status " << status << " in " << seconds_since(t) * 1000 << " ms\n";
  return r.status == 200 && status == 200 ? 0 : 1;
}
