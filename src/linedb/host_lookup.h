// The line database's server named by host name, looked up within the forward's deadline.
//
// libpq looks a host name up inside its connect call, which no deadline or stop can cut short: a
// name service that does not answer held the end of a run for the resolver's own time-outs
// (tens of seconds).  The name is looked up here instead, on a thread of its own that is given up
// at the deadline, and libpq is handed the addresses (`hostaddr`, the name kept as `host` for the
// server's certificate and the password file).
//
// Left to libpq as before: a socket folder (`host=/run/postgresql`), an address, `hostaddr`
// already given, and a list of several hosts.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace nvl::linedb {

// Looks `host` up before `deadline` (or until `*stop` turns true).  True with its addresses as
// numeric text, in the resolver's order; false with `error` set ("no answer from the name service
// in time (looking up H)", or libpq's words with the resolver's reason: "could not translate
// host name "H" to address: ...").
bool LookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>* stop, std::vector<std::string>& addresses,
                std::string& error);

// The connection's parameters as keywords and values, with a host name replaced by its addresses
// as above.  False with `error` when the string cannot be parsed or the name not looked up.
bool ConnectionParameters(const std::string& conninfo,
                          std::chrono::steady_clock::time_point deadline,
                          const std::atomic<bool>* stop, std::vector<std::string>& keywords,
                          std::vector<std::string>& values, std::string& error);

}  // namespace nvl::linedb
