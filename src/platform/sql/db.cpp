#include "platform/sql/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::sql {

namespace chr = std::chrono;

namespace detail {

struct Connection {
  sqlite3* db = nullptr;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  chr::steady_clock::time_point created = chr::steady_clock::now();
  chr::steady_clock::time_point idle_since = created;  // last given back
  // SQLite rolled the transaction back after an error: nothing runs until
  // the caller acknowledges with rollback(), so later writes cannot commit
  // without the earlier ones.
  bool aborted = false;
  // It reported a read-only, unreadable or damaged file: closed, not pooled.
  bool broken = false;
  // Prepared statements by SQL text; each is reset as soon as it has run.
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }
};

// Which file a path names.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct PoolState {
  std::string path;
  PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t in_use = 0;  // handed out or being opened
  std::uint64_t generation = 0;
  std::uint64_t next_id = 1;
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  // The file the connections were opened on, once one was.
  std::optional<FileId> file;
  // Pool::exclusive runs: no session is handed out.
  bool exclusive = false;

  std::size_t limit() const { return options.pool_size + options.max_overflow; }
};

}  // namespace detail

namespace {

using detail::Connection;
using detail::FileId;
using detail::PoolState;

constexpr std::size_t kStatementCacheSize = 128;

Error error_from(sqlite3* db, int rc, std::string_view sql = {}) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xFF) != (rc & 0xFF)) code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(code, msg ? msg : sqlite3_errstr(rc), std::string(sql));
}

void exec_raw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db);
    throw Error((code & 0xFF) == (rc & 0xFF) ? code : rc, msg, sql);
  }
}

bool is_busy_code(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Failures after which a connection is not worth keeping: a fresh one may
// find the file writable or readable again.
bool spoils_connection(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// Runs f on the connection, marking it broken when it fails that way; a
// lock that stayed taken past the busy timeout becomes Busy.
template <class F>
auto noting_failure(Connection& c, const PoolState* st, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Busy&) {
    throw;
  } catch (const Error& e) {
    if (spoils_connection(e.code())) c.broken = true;
    if (!e.is_busy()) throw;
    Busy busy(e.code(), std::string("database busy: ") + e.what(), e.sql());
    if (st && st->options.on_busy) st->options.on_busy(busy);
    throw busy;
  }
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Throws Unavailable when the path no longer names the pool's file. One
// stat(), cheap enough for every session and every write transaction.
void check_file(PoolState& st) {
  std::optional<FileId> known;
  {
    std::lock_guard lk(st.mu);
    known = st.file;
  }
  if (!known) return;
  auto now = file_id(st.path);
  if (now && *now == *known) return;
  Unavailable e(SQLITE_CANTOPEN, std::string(now ? "database file replaced by another file: "
                                                 : "database file removed: ") + st.path);
  if (st.options.on_unavailable) st.options.on_unavailable(e);
  throw e;
}

// The file and its journals readable by the owner only. SQLite creates the
// -wal and -shm files with the database file's own permissions, so a file
// made here 0600 keeps them private too; older ones lose group and other
// access. Names that are not plain paths (":memory:", URIs) are left alone.
void make_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string name = path + suffix;
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(name.c_str(), st.st_mode & 0700);
  }
}

void learn_file(PoolState& st) {
  auto id = file_id(st.path);
  std::lock_guard lk(st.mu);
  if (!st.file && id) st.file = id;
}

// Returns a slot taken by acquire() when no session came of it.
void give_back_slot(PoolState& st, std::uint64_t closed_connections) {
  bool wake_all = false;
  {
    std::lock_guard lk(st.mu);
    --st.in_use;
    st.closed += closed_connections;
    wake_all = st.exclusive;
  }
  if (wake_all) st.cv.notify_all();
  else st.cv.notify_one();
}

// SQLite's memory statistics take one process-wide mutex on every
// allocation, which many request threads then queue on. The setting only
// takes before SQLite initialises; if something already did, it stays on.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

void call_text_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* fn = static_cast<const std::function<std::string(std::string_view)>*>(sqlite3_user_data(ctx));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int len = sqlite3_value_bytes(argv[0]);
  try {
    std::string out = (*fn)(std::string_view(text ? text : "", static_cast<std::size_t>(len)));
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// may_create: only until the pool knows its file; a file removed later is
// not silently replaced by an empty one.
std::unique_ptr<Connection> open_connection(const PoolState& st, std::uint64_t id, std::uint64_t generation,
                                            bool may_create) {
  configure_sqlite_once();
  auto c = std::make_unique<Connection>();
  c->id = id;
  c->generation = generation;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (may_create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(st.path.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_from(c->db, rc);
    throw Error(e.code(), std::string(e.what()) + ": " + st.path);
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, static_cast<int>(st.options.busy_timeout.count()));
  // The functions live in the pool's options, which outlive every connection.
  for (const auto& [name, fn] : st.options.text_functions) {
    rc = sqlite3_create_function_v2(c->db, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                    const_cast<std::function<std::string(std::string_view)>*>(&fn),
                                    call_text_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw error_from(c->db, rc);
  }
  // Switching a fresh file to WAL needs a moment of exclusive access; when
  // many connections open at once, retry within the busy timeout.
  auto deadline = chr::steady_clock::now() + st.options.busy_timeout;
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "PRAGMA foreign_keys=ON;"}) {
    for (;;) {
      try {
        exec_raw(c->db, pragma);
        break;
      } catch (const Error& e) {
        if (!is_busy_code(e.code()) || chr::steady_clock::now() > deadline) throw;
        std::this_thread::sleep_for(chr::milliseconds(2));
      }
    }
  }
  return c;
}

// Keeps a statement's reset and unbinding on every path.
struct StmtUse {
  sqlite3_stmt* stmt;
  ~StmtUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

sqlite3_stmt* prepare(Connection& c, std::string_view sql) {
  std::string key(sql);
  if (auto it = c.cache.find(key); it != c.cache.end()) return it->second;

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) throw error_from(c.db, rc, sql);
  if (!stmt) throw Error(kMisuse, "empty statement", key);
  // One statement per call: a second one is refused rather than ignored.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(c.db, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra) {
      sqlite3_finalize(stmt);
      throw Error(kMisuse, "more than one statement in one call", key);
    }
  }
  if (c.cache.size() >= kStatementCacheSize) {
    for (auto& [k, s] : c.cache) sqlite3_finalize(s);
    c.cache.clear();
  }
  c.cache.emplace(std::move(key), stmt);
  return stmt;
}

void bind_all(Connection& c, sqlite3_stmt* stmt, std::span<const Value> args, std::string_view sql) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != args.size())
    throw Error(kRange,
                "statement takes " + std::to_string(expected) + " parameters, " + std::to_string(args.size()) +
                    " given",
                std::string(sql));
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const Value& v = args[i];
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = b->bytes.empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                            : sqlite3_bind_blob64(stmt, idx, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(stmt, idx);
    }
    if (rc != SQLITE_OK) throw error_from(c.db, rc, sql);
  }
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return std::int64_t{sqlite3_column_int64(stmt, i)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Blob{p ? std::string(p, n) : std::string()};
    }
    default:
      return Value{};
  }
}

enum class Collect { None, First, All };

void check_not_aborted(const Connection& c) {
  if (c.aborted)
    throw Error(SQLITE_ABORT, "the transaction was rolled back after an earlier error; call rollback() first");
}

// BEGIN IMMEDIATE, once the file is known to be the pool's own.
void open_write(Connection& c, PoolState* st) {
  if (st) check_file(*st);
  exec_raw(c.db, "BEGIN IMMEDIATE");
}

// Prepares, binds, opens the write transaction when needed, and steps.
std::vector<Row> run(Connection& c, PoolState* st, std::string_view sql, std::span<const Value> args, Collect collect,
                     std::int64_t* changes) {
  check_not_aborted(c);
  sqlite3_stmt* stmt = prepare(c, sql);
  StmtUse use{stmt};
  bind_all(c, stmt, args, sql);
  const bool writes = !sqlite3_stmt_readonly(stmt);
  if (writes && sqlite3_get_autocommit(c.db)) open_write(c, st);
  const bool in_txn = !sqlite3_get_autocommit(c.db);

  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> names;
  const int ncol = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      Error e = error_from(c.db, rc, sql);
      if (in_txn && sqlite3_get_autocommit(c.db)) c.aborted = true;
      throw e;
    }
    if (collect == Collect::None) continue;
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<std::size_t>(ncol));
      for (int i = 0; i < ncol; ++i) {
        const char* n = sqlite3_column_name(stmt, i);
        names->emplace_back(n ? n : "");
      }
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(names, std::move(values));
    // A write with RETURNING must still run to completion.
    if (collect == Collect::First && !writes) break;
  }
  if (changes) *changes = writes ? sqlite3_changes64(c.db) : 0;
  return rows;
}

// Waits for a free slot and hands out a connection of it, checked.
Connection* acquire(const std::shared_ptr<PoolState>& state) {
  PoolState& st = *state;
  std::unique_lock lk(st.mu);
  auto deadline = chr::steady_clock::now() + st.options.acquire_timeout;
  if (!st.cv.wait_until(lk, deadline,
                        [&] { return !st.exclusive && (!st.idle.empty() || st.in_use < st.limit()); }))
    throw PoolTimeout(5, "no database connection free within " +
                             std::to_string(st.options.acquire_timeout.count()) + " ms");
  ++st.in_use;  // the slot is ours from here, also while a connection opens
  std::unique_ptr<Connection> c;
  if (!st.idle.empty()) {
    c = std::move(st.idle.back());
    st.idle.pop_back();
  }
  std::uint64_t generation = st.generation;
  const bool may_create = !st.file;
  lk.unlock();

  try {
    // After the wait: while Pool::exclusive runs, the file may be missing
    // for a moment.
    check_file(st);
    if (c) {
      auto now = chr::steady_clock::now();
      bool stale = now - c->created >= st.options.recycle;
      // A connection given back moments ago ended its session in autocommit
      // (release() saw to it): testing it again per request buys nothing.
      if (!stale && st.options.pre_ping && now - c->idle_since >= st.options.ping_after) {
        try {
          sqlite3_stmt* s = prepare(*c, "SELECT 1");
          StmtUse use{s};
          stale = sqlite3_step(s) != SQLITE_ROW || !sqlite3_get_autocommit(c->db);
        } catch (const Error&) {
          stale = true;
        }
      }
      if (stale) {
        c.reset();
        std::lock_guard g(st.mu);
        ++st.closed;
      }
    }
    if (!c) {
      if (may_create) make_private(st.path);
      std::uint64_t id;
      {
        std::lock_guard g(st.mu);
        id = st.next_id++;
      }
      c = open_connection(st, id, generation, may_create);
      learn_file(st);
      std::lock_guard g(st.mu);
      ++st.opened;
    }
  } catch (...) {
    const bool had = c != nullptr;
    c.reset();
    give_back_slot(st, had ? 1 : 0);
    throw;
  }
  return c.release();
}

}  // namespace

// ---- Row ----

const std::string& Row::name(std::size_t i) const {
  if (!names_ || i >= names_->size()) throw Error(kRange, "column index out of range");
  return (*names_)[i];
}

const Value& Row::value(std::size_t i) const {
  if (i >= values_.size()) throw Error(kRange, "column index " + std::to_string(i) + " out of range");
  return values_[i];
}

std::optional<std::size_t> Row::find(std::string_view name) const {
  if (!names_) return std::nullopt;
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (std::size_t i = 0; i < names_->size(); ++i) {
    const std::string& n = (*names_)[i];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < n.size() && same; ++k) same = lower(n[k]) == lower(name[k]);
    if (same) return i;
  }
  return std::nullopt;
}

std::size_t Row::index_of(std::string_view name) const {
  if (auto i = find(name)) return *i;
  throw Error(kRange, "no column named '" + std::string(name) + "' in the result");
}

Error Row::annotate(std::size_t i, const Error& e) const {
  std::string label = names_ && i < names_->size() ? (*names_)[i] : std::to_string(i);
  return Error(e.code(), "column '" + label + "': " + e.what(), e.sql());
}

// ---- Session ----

Session::Session(Session&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(other.conn_), lazy_(other.lazy_) {
  other.conn_ = nullptr;
  other.lazy_ = false;
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = other.conn_;
    lazy_ = other.lazy_;
    other.conn_ = nullptr;
    other.lazy_ = false;
  }
  return *this;
}

Session::~Session() { release(); }

detail::Connection& Session::conn() const {
  if (!conn_ && lazy_ && pool_) conn_ = acquire(pool_);
  if (!conn_) throw Error(kMisuse, "session has no connection");
  return *conn_;
}

void Session::let_go() noexcept {
  std::shared_ptr<PoolState> keep = lazy_ ? pool_ : nullptr;
  release();
  pool_ = std::move(keep);
}

std::int64_t Session::exec_values(std::string_view sql, std::span<const Value> args) {
  std::int64_t changes = 0;
  noting_failure(conn(), pool_.get(), [&] { return run(*conn_, pool_.get(), sql, args, Collect::None, &changes); });
  return changes;
}

std::vector<Row> Session::query_values(std::string_view sql, std::span<const Value> args) {
  return noting_failure(conn(), pool_.get(),
                        [&] { return run(*conn_, pool_.get(), sql, args, Collect::All, nullptr); });
}

std::optional<Row> Session::query_one_values(std::string_view sql, std::span<const Value> args) {
  auto rows = noting_failure(conn(), pool_.get(),
                             [&] { return run(*conn_, pool_.get(), sql, args, Collect::First, nullptr); });
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Session::exec_script(std::string_view sql) {
  check_not_aborted(conn());
  noting_failure(*conn_, pool_.get(), [&] { exec_raw(conn_->db, std::string(sql).c_str()); });
}

void Session::begin_write() {
  check_not_aborted(conn());
  if (sqlite3_get_autocommit(conn_->db)) noting_failure(*conn_, pool_.get(), [&] { open_write(*conn_, pool_.get()); });
}

// DEFERRED takes no lock until the first read, which then holds its
// snapshot until the transaction ends.
void Session::begin_read() {
  check_not_aborted(conn());
  if (sqlite3_get_autocommit(conn_->db))
    noting_failure(*conn_, pool_.get(), [&] { exec_raw(conn_->db, "BEGIN DEFERRED"); });
}

void Session::commit() {
  check_not_aborted(conn());
  if (!sqlite3_get_autocommit(conn_->db)) noting_failure(*conn_, pool_.get(), [&] { exec_raw(conn_->db, "COMMIT"); });
}

void Session::rollback() {
  conn().aborted = false;
  if (!sqlite3_get_autocommit(conn_->db)) noting_failure(*conn_, pool_.get(), [&] { exec_raw(conn_->db, "ROLLBACK"); });
}

bool Session::in_transaction() const { return !sqlite3_get_autocommit(conn().db); }

void Session::backup_to(const std::string& dest) {
  Connection& c = conn();
  check_not_aborted(c);
  if (!sqlite3_get_autocommit(c.db)) throw Error(kMisuse, "backup_to inside a transaction would copy its writes");
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(SQLITE_CANTOPEN, "cannot create " + dest + ": " + std::strerror(errno));
  ::close(fd);
  sqlite3* out = nullptr;
  auto discard = [&] {
    if (out) sqlite3_close_v2(out);
    out = nullptr;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((dest + suffix).c_str());
  };
  try {
    int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    if (rc != SQLITE_OK) throw error_from(out, rc);
    sqlite3_backup* b = sqlite3_backup_init(out, "main", c.db, "main");
    if (!b) throw error_from(out, sqlite3_errcode(out));
    // Every page in one step: one read transaction of the source, which
    // writers on other connections do not disturb (write-ahead journal).
    const auto deadline =
        chr::steady_clock::now() + (pool_ ? pool_->options.busy_timeout : chr::milliseconds(30'000));
    do {
      rc = sqlite3_backup_step(b, -1);
      if (!is_busy_code(rc) || chr::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(chr::milliseconds(5));
    } while (true);
    int finished = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw Error(rc, std::string("backup of the database failed: ") + sqlite3_errstr(rc));
    if (finished != SQLITE_OK) throw error_from(out, finished);
    rc = sqlite3_close(out);
    out = nullptr;
    if (rc != SQLITE_OK) throw Error(rc, std::string("closing the copy failed: ") + sqlite3_errstr(rc));
  } catch (...) {
    discard();
    throw;
  }
}

std::int64_t Session::last_insert_id() const { return sqlite3_last_insert_rowid(conn().db); }

std::uint64_t Session::connection_id() const { return conn().id; }

void Session::release() noexcept {
  if (!conn_) return;
  std::unique_ptr<Connection> c(conn_);
  conn_ = nullptr;
  // A connection SQLite could open only read-only stays that way.
  bool healthy = !c->broken && sqlite3_db_readonly(c->db, "main") != 1;
  c->aborted = false;
  c->idle_since = chr::steady_clock::now();
  if (!sqlite3_get_autocommit(c->db)) {
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    healthy = healthy && sqlite3_get_autocommit(c->db) != 0;
  }
  std::shared_ptr<PoolState> st = std::move(pool_);
  if (!st) return;  // closes c
  bool wake_all = false;
  {
    std::lock_guard lk(st->mu);
    --st->in_use;
    if (healthy && c->generation == st->generation && st->idle.size() < st->options.pool_size) {
      st->idle.push_back(std::move(c));
    } else {
      ++st->closed;
    }
    // Pool::exclusive waits on the same condition for the last session.
    wake_all = st->exclusive;
  }
  if (wake_all) st->cv.notify_all();
  else st->cv.notify_one();
  // c, when not pooled, closes here outside the lock.
}

// ---- Pool ----

Pool::Pool(std::string path, PoolOptions options) : state_(std::make_shared<PoolState>()) {
  // Connections move between threads; SQLite must be built thread-safe for that.
  if (sqlite3_threadsafe() == 0) throw Error(kMisuse, "SQLite was built without thread support");
  state_->path = std::move(path);
  state_->options = options;
  if (state_->limit() == 0) throw Error(kMisuse, "pool allows no connections");
}

Pool::~Pool() {
  if (state_) dispose();
}

Session Pool::session() { return Session(state_, acquire(state_)); }

Session Pool::lazy_session() { return Session(state_, nullptr, true); }

void Pool::dispose() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lk(state_->mu);
    ++state_->generation;
    state_->file.reset();
    doomed.swap(state_->idle);
    state_->closed += doomed.size();
  }
  // Closed outside the lock.
}

void Pool::exclusive(const std::function<void()>& fn, chr::milliseconds drain_timeout) {
  PoolState& st = *state_;
  std::unique_lock lk(st.mu);
  const auto deadline = chr::steady_clock::now() + drain_timeout;
  if (!st.cv.wait_until(lk, deadline, [&] { return !st.exclusive; }))
    throw PoolTimeout(5, "another exclusive use of the database did not end within " +
                             std::to_string(drain_timeout.count()) + " ms");
  st.exclusive = true;
  if (!st.cv.wait_until(lk, deadline, [&] { return st.in_use == 0; })) {
    st.exclusive = false;
    lk.unlock();
    st.cv.notify_all();
    throw PoolTimeout(5, "database sessions still in use after " + std::to_string(drain_timeout.count()) + " ms");
  }
  std::vector<std::unique_ptr<Connection>> doomed;
  doomed.swap(st.idle);
  st.closed += doomed.size();
  ++st.generation;
  const std::optional<FileId> before = st.file;
  lk.unlock();
  // Closed outside the lock; the last one to close folds the write-ahead
  // journal back into the file.
  doomed.clear();

  // Whatever fn did, the pool then serves the file it finds.
  struct Reopen {
    PoolState& st;
    std::optional<FileId> before;
    ~Reopen() {
      auto now = file_id(st.path);
      {
        std::lock_guard g(st.mu);
        st.file = now ? now : before;
        st.exclusive = false;
      }
      st.cv.notify_all();
    }
  } reopen{st, before};
  fn();
}

PoolStats Pool::stats() const {
  std::lock_guard lk(state_->mu);
  return PoolStats{state_->idle.size(), state_->in_use, state_->opened, state_->closed};
}

const std::string& Pool::path() const { return state_->path; }

}  // namespace platform::sql
