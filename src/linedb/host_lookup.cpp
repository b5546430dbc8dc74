#include "linedb/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "linedb/config.h"
#include "linedb/pg_session.h"

namespace nvl::linedb {
namespace {

// What the lookup thread hands over; shared, so a lookup given up may still finish into it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

bool IsAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// How often a lookup looks at its stop request.
constexpr auto kStopLook = std::chrono::milliseconds(50);

}  // namespace

bool LookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>* stop, std::vector<std::string>& addresses,
                std::string& error) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> list;
    for (const addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
              0 &&
          std::find(list.begin(), list.end(), text) == list.end())
        list.emplace_back(text);
    }
    if (found) ::freeaddrinfo(found);
    std::lock_guard lock(lookup->mutex);
    lookup->rc = rc;
    lookup->addresses = std::move(list);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();  // given up at the deadline, it ends on its own with the resolver's time-out

  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (stop != nullptr && stop->load()) {
      error = kStoppedError;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error = "no answer from the name service in time (looking up " + host + ")";
      return false;
    }
    lookup->done_cv.wait_until(lock, std::min(deadline, now + kStopLook));
  }
  if (lookup->rc != 0) {
    error =
        "could not translate host name \"" + host + "\" to address: " + ::gai_strerror(lookup->rc);
    return false;
  }
  if (lookup->addresses.empty()) {
    error = "could not translate host name \"" + host + "\" to address: no address";
    return false;
  }
  addresses = lookup->addresses;
  return true;
}

bool ConnectionParameters(const std::string& conninfo,
                          std::chrono::steady_clock::time_point deadline,
                          const std::atomic<bool>* stop, std::vector<std::string>& keywords,
                          std::vector<std::string>& values, std::string& error) {
  keywords.clear();
  values.clear();
  std::vector<std::pair<std::string, std::string>> options;
  if (!ParseConnection(conninfo, options, error)) return false;
  std::string host;
  bool has_hostaddr = false;
  for (const auto& [keyword, value] : options) {
    keywords.push_back(keyword);
    values.push_back(value);
    if (keyword == "host") host = value;
    if (keyword == "hostaddr" && !value.empty()) has_hostaddr = true;
  }
  // The host libpq would take from its environment is looked up here as well.
  if (host.empty() && !has_hostaddr) {
    const char* env_host = std::getenv("PGHOST");
    const char* env_hostaddr = std::getenv("PGHOSTADDR");
    if (env_host != nullptr && *env_host != '\0' &&
        (env_hostaddr == nullptr || *env_hostaddr == '\0')) {
      host = env_host;
      keywords.emplace_back("host");
      values.emplace_back(host);
    }
  }
  if (host.empty() || has_hostaddr || host.front() == '/' || host.front() == '@' ||
      host.find(',') != std::string::npos || IsAddress(host))
    return true;
  std::vector<std::string> addresses;
  if (!LookUpHost(host, deadline, stop, addresses, error)) return false;
  // libpq tries each address in turn, as it would have after its own lookup.
  std::string hosts;
  std::string hostaddrs;
  for (const std::string& a : addresses) {
    hosts += (hosts.empty() ? "" : ",") + host;
    hostaddrs += (hostaddrs.empty() ? "" : ",") + a;
  }
  const auto at = std::find(keywords.begin(), keywords.end(), "host") - keywords.begin();
  values[at] = hosts;
  keywords.emplace_back("hostaddr");
  values.push_back(hostaddrs);
  return true;
}

}  // namespace nvl::linedb
