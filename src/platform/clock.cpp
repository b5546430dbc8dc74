/*
 * Station time is steady_clock time divided by a process-wide scale, and a sleep multiplies by it:
 * at scale 0.01 a 200 ms station sleep lasts 2 real ms. A thread-local stop token from StopScope
 * lets sleeps end early and return false. The sleep observer sits behind a mutex, with an atomic
 * flag so unobserved sleeps never take it.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nvl {
namespace {

std::atomic<double> g_scale{1.0};
std::mutex g_observer_mutex;
std::function<void(int64_t)> g_sleep_observer;
// Mirrors whether an observer is set, so SleepMs reads it without the mutex.
std::atomic<bool> g_observed{false};
// Default-constructed: no stop is possible, so stop_requested stays false.
thread_local std::stop_token t_stop;

using SteadyClock = std::chrono::steady_clock;

}  // namespace

void Clock::SetTimeScale(double scale) {
  if (scale > 0.0) g_scale.store(scale);
}

double Clock::TimeScale() {
  return g_scale.load();
}

int64_t Clock::NowMs() {
  return static_cast<int64_t>(NowMsFine());
}

double Clock::NowMsFine() {
  const auto real =
      std::chrono::duration<double, std::milli>(SteadyClock::now().time_since_epoch());
  // 5000 real ms at scale 0.5 read as 10000 station ms.
  return real.count() / g_scale.load();
}

bool Clock::StopRequested() {
  return t_stop.stop_requested();
}

void Clock::SetSleepObserver(std::function<void(int64_t)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_sleep_observer = std::move(observer);
  g_observed = static_cast<bool>(g_sleep_observer);
}

bool Clock::SleepMs(int64_t ms) {
  if (t_stop.stop_requested()) return false;
  if (ms <= 0) return true;
  if (g_observed) {
    std::lock_guard lock(g_observer_mutex);
    // The observer runs under the mutex, on the sleeping thread, with station milliseconds.
    if (g_sleep_observer) g_sleep_observer(ms);
  }
  return SleepMsFine(static_cast<double>(ms));
}

bool Clock::SleepMsFine(double ms) {
  if (t_stop.stop_requested()) return false;
  if (ms <= 0) return true;
  const auto real = std::chrono::duration<double, std::milli>(ms * g_scale.load());
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(real);
  // A token that can never be stopped needs no wakeable wait.
  if (!t_stop.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  // Wake early when the stop is requested.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The wait ends only at the deadline or on the stop request, since the predicate is always
  // false.
  cv.wait_until(lock, t_stop, deadline, [] { return false; });
  return !t_stop.stop_requested();
}

StopScope::StopScope(std::stop_token token) : previous_(t_stop) {
  t_stop = std::move(token);
}

StopScope::~StopScope() {
  t_stop = previous_;
}

double ApplyTimeScaleFromEnvironment(bool simulated) {
  if (!simulated) {
    Clock::SetTimeScale(1.0);
    return 1.0;
  }
  // The text must parse to a positive number. Otherwise the scale stays as it was, and that value
  // is returned.
  if (const char* s = std::getenv("NVL_TIME_SCALE"); s != nullptr && *s != '\0') {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end != s && v > 0.0) Clock::SetTimeScale(v);
  }
  return Clock::TimeScale();
}

}  // namespace nvl
