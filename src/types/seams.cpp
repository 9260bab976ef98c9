/*
 * Connects the clock, environment and processor interfaces to the operating system, next to a
 * map-backed environment that answers from its own entries. The shared clock and environment are
 * function-local statics, built on first use and handed out by const reference.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "types/clock.h"
#include "types/environment.h"
#include "types/processors.h"
#include "types/utf8.h"

namespace quintaros::types {

uint64_t SystemClock::now_unix() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 reads as 0 instead of wrapping to a huge unsigned value.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = get(name);
  // An unset variable and one that isn't valid UTF-8 look the same to the caller; get() tells them
  // apart.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> SystemEnvironment::get(std::string_view name) const {
  // getenv needs a terminating NUL, which a string_view doesn't promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const Environment& system_environment() {
  static const SystemEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

size_t processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 on failure, which counts as one processor.
  return online > 0 ? static_cast<size_t>(online) : 1;
}

// The subtraction can't wrap because processor_count() is at least 1: 8 processors give 7 workers,
// 1 gives 1.
size_t worker_count() { return std::max<size_t>(1, processor_count() - 1); }

}  // namespace quintaros::types
