#include "app/core/jobs.h"

#include "app/core/app.h"
#include "platform/util/crypto.h"
#include "platform/util/log.h"
#include "platform/web/error.h"

namespace novatrio::jobs {

using Clock = std::chrono::steady_clock;

struct Jobs::Job {
  Job(std::string i, Spec s) : id(std::move(i)), spec(std::move(s)) {}
  std::string id;
  Spec spec;
  // Below: guarded by the Jobs' mutex.
  State state = State::running;
  bool started = false;
  std::string label = "Avvio dell'operazione", unit;
  std::uint64_t done = 0, total = 0;
  std::string error;
  int error_status = 0;
  std::shared_ptr<const Outcome> outcome;
  Clock::time_point finished_at;
};

// The job's Progress: the work reports on its own thread, the pages read
// under the same mutex.
class Jobs::Tracker final : public Progress {
public:
  Tracker(std::mutex& m, Job& job) : mutex_(m), job_(job) {}
  void step(std::string label, std::uint64_t total, std::string unit) override {
    std::lock_guard lock(mutex_);
    job_.label = std::move(label);
    job_.total = total;
    job_.unit = std::move(unit);
    job_.done = 0;
  }
  void advance(std::uint64_t done) override {
    std::lock_guard lock(mutex_);
    job_.done = done;
  }

private:
  std::mutex& mutex_;
  Job& job_;
};

Jobs::Jobs(Limits limits) : limits_(limits) {
  for (unsigned i = 0; i < std::max(1u, limits_.threads); ++i) threads_.emplace_back([this] { run_one(); });
}

Jobs::~Jobs() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::optional<std::string> Jobs::start(Spec spec) {
  std::int64_t owner = spec.owner;
  auto job = std::make_shared<Job>(platform::util::token_hex(16), std::move(spec));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    std::size_t mine = 0;
    for (const auto& [id, j] : jobs_)
      if (j->spec.owner == owner && j->state == State::running) ++mine;
    if (mine >= limits_.per_owner) return std::nullopt;
    prune(Clock::now());
    jobs_[job->id] = job;
    queue_.push_back(job);
    ++active_;
  }
  cv_.notify_all();
  return job->id;
}

std::optional<Snapshot> Jobs::find(const std::string& id, std::int64_t owner) {
  std::lock_guard lock(mutex_);
  prune(Clock::now());
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->spec.owner != owner) return std::nullopt;
  const Job& j = *it->second;
  return Snapshot{j.id,    j.spec.owner, j.spec.kind, j.spec.title, j.spec.back, j.spec.back_label, j.state,  j.started,
                  j.label, j.unit,       j.done,      j.total,      j.error,     j.error_status,    j.outcome};
}

bool Jobs::drain(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, grace, [this] { return active_ == 0; });
}

void Jobs::prune(Clock::time_point now) {
  while (!finished_.empty()) {
    auto it = jobs_.find(finished_.front());
    bool old = it == jobs_.end() || finished_.size() > limits_.kept || kept_bytes_ > limits_.kept_bytes ||
               now - it->second->finished_at > limits_.kept_for;
    if (!old) break;
    if (it != jobs_.end()) {
      if (it->second->outcome) kept_bytes_ -= it->second->outcome->download.size();
      jobs_.erase(it);
    }
    finished_.pop_front();
  }
}

namespace {

// The database gate a job passes: shared, alone, or not at all.
struct Gate {
  Gate(std::shared_mutex& m, Touches t) : m_(m), t_(t) {
    if (t_ == Touches::database) m_.lock_shared();
    if (t_ == Touches::database_alone) m_.lock();
  }
  ~Gate() {
    if (t_ == Touches::database) m_.unlock_shared();
    if (t_ == Touches::database_alone) m_.unlock();
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  std::shared_mutex& m_;
  Touches t_;
};

}  // namespace

void Jobs::run_one() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Queued work still runs at a stop: it was accepted, and its owner was told so.
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    lock.unlock();

    Tracker progress(mutex_, *job);
    std::shared_ptr<const Outcome> outcome;
    std::string error;
    int status = 500;
    {
      Gate gate(database_, job->spec.touches);
      {
        std::lock_guard started(mutex_);
        job->started = true;
      }
      try {
        outcome = std::make_shared<const Outcome>(job->spec.work(progress));
      } catch (const Failure& e) {
        error = e.what();
        status = e.status();
      } catch (const platform::web::HttpError& e) {
        error = e.detail().is_string() ? e.detail().get<std::string>() : std::string(kUnexpectedFailure);
        status = e.status();
      } catch (const std::exception& e) {
        platform::util::log_line(platform::util::LogLevel::error,
                                 "[Novatrio] Operazione «" + job->spec.title + "» non riuscita: " + e.what());
        error = kUnexpectedFailure;
      } catch (...) {
        error = kUnexpectedFailure;
      }
    }
    // The work and what it captured (an uploaded file) go now, not when the job is pruned.
    job->spec.work = nullptr;

    lock.lock();
    job->state = outcome ? State::done : State::failed;
    job->outcome = std::move(outcome);
    job->error = std::move(error);
    job->error_status = outcome ? 0 : status;
    job->finished_at = Clock::now();
    finished_.push_back(job->id);
    if (job->outcome) kept_bytes_ += job->outcome->download.size();
    --active_;
    prune(job->finished_at);
    cv_.notify_all();
  }
}

Jobs& of(const App& app) {
  auto jobs = app.state<Jobs>();
  if (!jobs) throw std::logic_error("jobs: the core module is not declared");
  return *jobs;
}

}  // namespace novatrio::jobs
