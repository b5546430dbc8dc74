// One connection to the line database, every step of it bounded by a deadline: libpq's
// non-blocking calls (PQconnectStart/PQconnectPoll, PQsendQueryParams) with poll() on the
// connection's socket, so a server that accepts a connection and never answers cannot hold the
// tool past the deadline (libpq's connect_timeout alone covers neither the protocol after the
// connect nor the queries).
//
// A host given by name is looked up before the connect, within the same deadline
// (linedb/host_lookup.h).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

struct pg_conn;

namespace nvl::linedb {

using Deadline = std::chrono::steady_clock::time_point;

// How often a wait looks at its stop request.
inline constexpr int kStopLookMs = 50;
// The error of a step a stop request ended.
inline constexpr const char* kStoppedError = "stopped: the process is ending";

struct PgResult {
  bool ok = false;
  std::string error;                           // the server's or libpq's message, one line
  std::string sqlstate;                        // the server's SQLSTATE when it gave one
  std::vector<std::vector<std::string>> rows;  // the last result's rows, as text
};

class PgSession {
 public:
  PgSession() = default;
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Connects with `conninfo` before `deadline`.  False with `error` (one line) otherwise.
  bool Connect(const std::string& conninfo, Deadline deadline, std::string& error);
  // Sends `sql` (one statement unless there are no parameters) with text parameters and waits
  // for all its results before `deadline`.  A deadline passed closes the connection.
  PgResult Exec(const std::string& sql, const std::vector<std::string>& params, Deadline deadline);
  bool connected() const { return conn_ != nullptr; }
  // A stop request: once `*stop` is true, every wait ends within kStopLookMs as at its deadline
  // (the process is ending and the connection is given up).
  void SetStop(const std::atomic<bool>* stop) { stop_ = stop; }
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

 private:
  void Close();
  bool WaitFor(short events, Deadline deadline) const;
  pg_conn* conn_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace nvl::linedb
