#pragma once
// Connection pool, unit-of-work sessions and result rows over one SQLite file.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.h"

namespace platform::sql {

namespace detail {
struct Connection;
struct PoolState;
}  // namespace detail

// One result row. Column names are shared by all rows of a result.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::string& name(std::size_t i) const;
  const Value& value(std::size_t i) const;
  const Value& value(std::string_view name) const { return value(index_of(name)); }
  const Value& operator[](std::size_t i) const { return value(i); }
  const std::vector<Value>& values() const { return values_; }
  bool is_null(std::size_t i) const { return sql::is_null(value(i)); }

  // Column names compare ASCII case-insensitively, as SQLite's do.
  std::optional<std::size_t> find(std::string_view name) const;
  std::size_t index_of(std::string_view name) const;  // throws Error when absent

  template <class T>
  T get(std::size_t i) const {
    try {
      return from_value<T>(value(i));
    } catch (const Error& e) {
      throw annotate(i, e);
    }
  }
  template <class T>
  T get(std::string_view name) const {
    return get<T>(index_of(name));
  }

 private:
  Error annotate(std::size_t i, const Error& e) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// A unit of work on one pooled connection, used by one thread at a time.
//
// Reads before the first write run in autocommit. The first statement that
// writes opens a write transaction (BEGIN IMMEDIATE), which waits for the
// write lock through the busy timeout (then throws Busy), and everything
// after it runs inside that transaction until commit(). Whatever is not committed when the session
// ends is rolled back, and the connection goes back to the pool.
//
// When SQLite itself rolls the transaction back after an error, every
// further call fails until rollback() acknowledges it.
//
// Reads whose result decides a write (read-modify-write) belong after
// begin_write(), so that they see the state the write will be applied to.
class Session {
 public:
  Session() = default;  // empty; only assignable
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Holds a connection, or takes one at its next statement (lazy).
  explicit operator bool() const { return conn_ != nullptr || lazy_; }
  // Whether a connection is held now.
  bool connected() const { return conn_ != nullptr; }
  // Gives the connection back (what is not committed is rolled back). A
  // lazy session takes another at its next statement; any other becomes
  // empty.
  void let_go() noexcept;

  // Runs one statement; returns the rows it changed (0 for a read).
  template <class... A>
  std::int64_t exec(std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{to_value(args)...};
    return exec_values(sql, v);
  }
  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{to_value(args)...};
    return query_values(sql, v);
  }
  // The first row, if any.
  template <class... A>
  std::optional<Row> query_one(std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{to_value(args)...};
    return query_one_values(sql, v);
  }
  // The first column of the first row. With no row: std::nullopt when T is
  // an optional, otherwise Error.
  template <class T, class... A>
  T scalar(std::string_view sql, const A&... args) {
    auto row = query_one(sql, args...);
    if (!row || row->size() == 0) {
      if constexpr (is_optional_v<T>) return std::nullopt;
      else throw Error(kMismatch, "query returned no row", std::string(sql));
    }
    return row->template get<T>(0);
  }

  std::int64_t exec_values(std::string_view sql, std::span<const Value> args);
  std::vector<Row> query_values(std::string_view sql, std::span<const Value> args);
  std::optional<Row> query_one_values(std::string_view sql, std::span<const Value> args);
  // Several statements without parameters, run exactly as written with no
  // implicit transaction (VACUUM, pragmas that must run outside one, ...).
  void exec_script(std::string_view sql);

  // A write transaction now, unless one is open: it waits for the write
  // lock (through the busy timeout) before anything in it is read.
  void begin_write();
  // A read transaction, unless one is open: every read until commit() or
  // rollback() sees the same committed state, and no write lock is taken.
  void begin_read();
  void commit();    // no-op without an open transaction
  void rollback();  // no-op without an open transaction
  bool in_transaction() const;

  // Writes the database as one read transaction sees it into the new file
  // `dest` (made 0600; fails when the name is taken) through SQLite's online
  // backup, so that the copy holds every transaction committed before it
  // began and none half. Not inside a transaction of this session: the copy
  // would hold its uncommitted writes. On failure nothing is left at dest.
  void backup_to(const std::string& dest);

  std::int64_t last_insert_id() const;
  // Identifies the pooled connection (diagnostics and tests).
  std::uint64_t connection_id() const;

 private:
  friend class Pool;
  Session(std::shared_ptr<detail::PoolState> pool, detail::Connection* conn, bool lazy = false)
      : pool_(std::move(pool)), conn_(conn), lazy_(lazy) {}
  // The connection, taken from the pool first by a lazy session.
  detail::Connection& conn() const;
  void release() noexcept;

  std::shared_ptr<detail::PoolState> pool_;
  mutable detail::Connection* conn_ = nullptr;
  bool lazy_ = false;
};

class Unavailable;
class Busy;

struct PoolOptions {
  std::size_t pool_size = 20;     // idle connections kept open
  std::size_t max_overflow = 30;  // extra connections opened under load
  std::chrono::milliseconds acquire_timeout{30'000};  // waiting for a free connection
  // Waiting for SQLite's write lock, then Busy: a request that meets a
  // long write gives up within seconds rather than hold its thread.
  std::chrono::milliseconds busy_timeout{5'000};
  std::chrono::milliseconds recycle{3'600'000};       // connections older than this are replaced
  // Test a connection that sat idle at least ping_after before handing it
  // out; one just given back is known good (its session ended cleanly).
  bool pre_ping = true;
  std::chrono::milliseconds ping_after{10'000};
  // Called just before Unavailable is thrown, to log it or to throw an
  // exception of the caller's own kind instead.
  std::function<void(const Unavailable&)> on_unavailable;
  // The same for Busy.
  std::function<void(const Busy&)> on_busy;
  // Text functions every connection offers to SQL (queries, triggers):
  // deterministic, one argument, NULL for NULL, other values as their text.
  std::vector<std::pair<std::string, std::function<std::string(std::string_view)>>> text_functions;
};

struct PoolStats {
  std::size_t idle = 0;
  std::size_t in_use = 0;
  std::uint64_t opened = 0;  // connections opened since the pool was made
  std::uint64_t closed = 0;
};

// No connection became free within acquire_timeout.
class PoolTimeout : public Error {
 public:
  using Error::Error;
};

// The database file is no longer the one the pool opened: it was removed,
// or another file took its place. Writes through the old connections would
// go to a file nobody will read again, so nothing is handed out until the
// file comes back or dispose() or exclusive() accepts the new one.
class Unavailable : public Error {
 public:
  using Error::Error;
};

// The write lock (or a lock SQLite needed) stayed with another connection
// for the whole busy timeout: nothing of the statement was done, and the
// same work may be tried again later.
class Busy : public Error {
 public:
  using Error::Error;
};

// Connections to one SQLite file. Thread-safe. Every new connection runs
// journal_mode=WAL, synchronous=NORMAL and foreign_keys=ON. Sessions keep
// the pool's state alive, so a session may outlive its Pool object.
//
// The pool remembers which file (device and inode) its first connection
// opened. Handing out a session and opening a write transaction check that
// the path still names that file, and throw Unavailable when it does not;
// once known, a missing file is never created again. The file is created
// readable by its owner only (and so are SQLite's -wal and -shm files,
// which take its permissions). A connection that
// reports the file read-only, unreadable or damaged (SQLITE_READONLY,
// SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_CANTOPEN, SQLITE_NOTADB) is closed
// when its session ends instead of going back to the pool, and so is one
// that SQLite could open only read-only.
class Pool {
 public:
  explicit Pool(std::string path, PoolOptions options = {});
  ~Pool();
  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&&) noexcept = default;

  // Waits up to acquire_timeout for a connection; throws PoolTimeout, or
  // Unavailable when the file was removed or replaced.
  Session session();
  // A session that takes its connection (with the same checks and waits)
  // only at its first statement: work that may touch no table costs no
  // connection, and one session can serve several steps that each may.
  Session lazy_session();
  // Closes every idle connection; those in use are closed when returned.
  // The pool stays usable, opens fresh connections on demand and takes the
  // file it then finds as its own: call it (again) once a deliberate
  // replacement of the file, such as a restore, is in place.
  void dispose();
  // Runs fn with the file to itself, for replacing it under a running
  // server: sessions asked for meanwhile wait (within acquire_timeout); those
  // in use are waited for up to drain_timeout (PoolTimeout when one is still
  // held then, and fn does not run); then every connection is closed and fn
  // runs. Afterwards, also when fn throws, the pool takes the file then at
  // its path as its own, as dispose() does; when there is none it keeps
  // refusing the missing file rather than make an empty one. fn must not
  // ask this pool for a session (it would wait for itself), nor may the
  // calling thread hold one.
  void exclusive(const std::function<void()>& fn, std::chrono::milliseconds drain_timeout);
  PoolStats stats() const;
  const std::string& path() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace platform::sql
