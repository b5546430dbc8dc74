/*
 * Runs one PostgreSQL connection through libpq's non-blocking calls, waiting on the socket with
 * poll() between steps. Connect resolves the parameters, then drives PQconnectPoll until it
 * succeeds, fails or the deadline passes. Exec sends one query, flushes it, and collects every
 * result. A failure or timeout closes the connection, so connected() tells the caller to connect
 * again. A stop flag set through SetStop ends every wait early.
 */
#include "linedb/pg_session.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "linedb/host_lookup.h"

namespace nvl::linedb {
namespace {

// libpq's messages end with a line feed and may run over several lines, a hint indented with a
// tab: one line, each break one blank.
std::string OneLine(const char* text) {
  // For example "a\n\tb\n": the line feed after "a" becomes one blank, the tab adds none, and the
  // trailing blank is trimmed, giving "a b".
  std::string s;
  for (const char* c = text ? text : ""; *c != '\0'; ++c) {
    if (*c != '\n' && *c != '\t') {
      s += *c;
    } else if (!s.empty() && s.back() != ' ') {
      s += ' ';
    }
  }
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

}  // namespace

// Waits until the connection is ready for `events`, the deadline passes or a stop is asked.
// False at the deadline, at a stop or on an error of poll itself.
bool PgSession::WaitFor(short events, Deadline deadline) const {
  for (;;) {
    if (stopped()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{PQsocket(conn_), events, 0};
    // With a stop flag the wait is cut into 50 ms slices so the flag is seen quickly; without one
    // a slice is at most 60 s. A poll that times out (rc 0) goes round the loop again and looks at
    // the deadline.
    const int64_t look = stop_ ? kStopLookMs : 60000;
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), look)));
    if (rc > 0) return true;
    // A signal (EINTR) only restarts the wait.
    if (rc < 0 && errno != EINTR) return false;
  }
}

PgSession::~PgSession() {
  Close();
}

void PgSession::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

bool PgSession::Connect(const std::string& conninfo, Deadline deadline, std::string& error) {
  Close();
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  if (!ConnectionParameters(conninfo, deadline, stop_, keywords, values, error)) return false;
  std::vector<const char*> k;
  std::vector<const char*> v;
  for (size_t i = 0; i < keywords.size(); ++i) {
    k.push_back(keywords[i].c_str());
    v.push_back(values[i].c_str());
  }
  // libpq reads both arrays up to a null entry. The strings stay owned by `keywords` and `values`
  // until the call returns.
  k.push_back(nullptr);
  v.push_back(nullptr);
  conn_ = PQconnectStartParams(k.data(), v.data(), 0);
  if (!conn_) {
    error = "out of memory";
    return false;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    error = OneLine(PQerrorMessage(conn_));
    Close();
    return false;
  }
  // libpq has the caller start as if the last poll had asked to write.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      error = OneLine(PQerrorMessage(conn_));
      Close();
      return false;
    }
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!WaitFor(events, deadline)) {
      error = stopped() ? kStoppedError : "no answer from the server in time (connecting)";
      Close();
      return false;
    }
    st = PQconnectPoll(conn_);
  }
  // Set after the connect so that sending a query in Exec returns instead of blocking on a full
  // socket.
  PQsetnonblocking(conn_, 1);
  return true;
}

PgResult PgSession::Exec(const std::string& sql, const std::vector<std::string>& params,
                         Deadline deadline) {
  PgResult r;
  if (!conn_) {
    r.error = "not connected";
    return r;
  }
  std::vector<const char*> values;
  for (const auto& p : params)
    values.push_back(p.c_str());
  // Without parameters the simple protocol is used, which accepts several statements. With
  // parameters only one statement is allowed.
  const int sent = params.empty()
                       ? PQsendQuery(conn_, sql.c_str())
                       : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()),
                                           nullptr, values.data(), nullptr, nullptr, 0);
  if (!sent) {
    r.error = OneLine(PQerrorMessage(conn_));
    Close();
    return r;
  }
  // The query stays in flight, so the connection cannot be used again and is closed.
  auto timed_out = [&] {
    r.error = stopped() ? kStoppedError : "no answer from the server in time";
    Close();
    return r;
  };
  // The query goes out in full before the answer is awaited.
  for (int f; (f = PQflush(conn_)) != 0;) {
    // Waits for reading as well as writing, and reads what came in, so a server that answers while
    // the query is still being sent does not stall the send.
    if (f < 0 || !WaitFor(POLLOUT | POLLIN, deadline)) {
      if (f < 0) {
        r.error = OneLine(PQerrorMessage(conn_));
        Close();
        return r;
      }
      return timed_out();
    }
    if (!PQconsumeInput(conn_)) break;
  }
  // Set before the results are read, so that the first failing result can clear it and be the only
  // error recorded.
  r.ok = true;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!WaitFor(POLLIN, deadline)) return timed_out();
      if (!PQconsumeInput(conn_)) {
        r.ok = false;
        r.error = OneLine(PQerrorMessage(conn_));
        Close();
        return r;
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK) {
      // Each result with rows replaces the earlier ones, so after a script only the last result's
      // rows remain.
      r.rows.clear();
      for (int i = 0; i < PQntuples(res); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(res); ++j)
          row.emplace_back(PQgetvalue(res, i, j));
        r.rows.push_back(std::move(row));
      }
    } else if (status != PGRES_COMMAND_OK) {
      if (r.ok) {
        r.ok = false;
        r.error = OneLine(PQresultErrorMessage(res));
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        r.sqlstate = state ? state : "";
      }
    }
    PQclear(res);
  }
  // A connection the server dropped is closed so that connected() reports it.
  if (PQstatus(conn_) == CONNECTION_BAD) Close();
  return r;
}

}  // namespace nvl::linedb
