#pragma once
// Long work a request starts and does not wait for (an import, a backup, a
// send): it runs on a pool of its own, reports its progress, and keeps its
// outcome for a while so that its owner can leave the page and come back.
// Only the user who started a job sees it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/progress.h"
#include "platform/web/json.h"
#include "platform/web/response.h"

namespace novatrio {

struct App;
struct Ctx;

namespace jobs {

enum class State {
  running,
  done,
  failed
};

// What a finished job leaves for its page: where to go next (with a notice
// for that page), a message shown in place, a file to download, or the page
// the form's post answered before it ran as a job (`page`, made for each
// visit with the owner's request). `json` is what a script that started the
// job reads as its answer.
struct Outcome {
  std::function<platform::web::Response(Ctx&)> page;
  std::string redirect;
  std::string flash;
  std::string message;
  std::string download;  // the bytes; empty: no file
  std::string download_type;
  std::string download_name;
  platform::Json json = platform::Json::object();
};

inline Outcome go_to(std::string target, std::string flash = {}) {
  Outcome o;
  o.redirect = std::move(target);
  o.flash = std::move(flash);
  return o;
}

// Thrown by a job's work with the message its owner reads; `status` is the
// answer of the job's page then, as the form's own refusal would have been.
class Failure : public std::runtime_error {
public:
  explicit Failure(const std::string& message, int status = 400) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

// Whether the work opens database sessions. A job that replaces the
// database runs alone: the others wait for it, and it waits for them.
enum class Touches {
  nothing,
  database,
  database_alone
};

struct Spec {
  Spec(std::string kind, std::string title, std::string back, std::string back_label)
      : kind(std::move(kind)), title(std::move(title)), back(std::move(back)), back_label(std::move(back_label)) {}
  std::int64_t owner = 0;
  std::string kind;   // "import_persone", "backup", ...
  std::string title;  // for the page: "Importazione delle persone"
  // Where the page links back to (the form), on failure above all.
  std::string back;
  std::string back_label;
  Touches touches = Touches::database;
  std::function<Outcome(Progress&)> work;
};

// One job as its page sees it, copied out under the lock.
struct Snapshot {
  std::string id;
  std::int64_t owner = 0;
  std::string kind, title, back, back_label;
  State state = State::running;
  bool started = false;  // false while it waits for a thread
  std::string label, unit;
  std::uint64_t done = 0, total = 0;
  std::string error;
  int error_status = 0;
  std::shared_ptr<const Outcome> outcome;  // set once done
};

struct Limits {
  unsigned threads = 4;
  // Finished jobs kept, in all and for how long; the oldest go first.
  std::size_t kept = 200;
  std::chrono::milliseconds kept_for = std::chrono::hours(2);
  // The finished jobs' files held in memory, in all.
  std::size_t kept_bytes = 256u << 20;
  // Jobs one user may have waiting or running at once.
  std::size_t per_owner = 4;
};

// The refusal when a user already has `per_owner` jobs under way.
inline constexpr const char* kTooManyJobs = "Hai già troppe operazioni in corso: attendi che terminino e riprova.";
// A failure that was not worded for the user (its detail goes to the log).
inline constexpr const char* kUnexpectedFailure =
    "Si è verificato un errore imprevisto: l'operazione non è stata completata.";

class Jobs {
public:
  explicit Jobs(Limits limits = {});
  // Waits for every job, queued ones included.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Queues the work; returns its id, or nothing when the owner already has
  // too many jobs (kTooManyJobs) or the jobs are stopping.
  std::optional<std::string> start(Spec spec);
  // The job when `owner` started it and it is still kept.
  std::optional<Snapshot> find(const std::string& id, std::int64_t owner);
  // Takes no more work and waits up to `grace` for what is queued and
  // running; false when some is still running after it.
  bool drain(std::chrono::milliseconds grace);

private:
  struct Job;
  class Tracker;
  void run_one();
  void prune(std::chrono::steady_clock::time_point now);

  Limits limits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::deque<std::string> finished_;  // ids in finishing order
  std::size_t kept_bytes_ = 0;        // their files
  std::size_t active_ = 0;            // queued or running
  bool stopping_ = false;
  // Database jobs hold it shared, a database replacement alone.
  std::shared_mutex database_;
  std::vector<std::thread> threads_;
};

// The application's jobs (core's module state).
Jobs& of(const App& app);

}  // namespace jobs
}  // namespace novatrio
