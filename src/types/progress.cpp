/*
 * Turns a caller's running count into an occasional progress line. Each update compares the
 * monotonic clock with the time of the last line, and once a period has passed it derives an
 * average rate and hands the time left to duration_text.
 */
#include "types/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace quintaros::types {

ProgressMeter::ProgressMeter(const Clock& clock, std::string what, std::string unit, std::chrono::milliseconds every)
    : clock_(&clock),
      what_(std::move(what)),
      unit_(std::move(unit)),
      every_(every),
      started_(clock.now_monotonic()),
      last_(started_) {}

std::optional<std::string> ProgressMeter::update(uint64_t done, uint64_t total) {
  // The rate counts from the first report: work done before the meter saw it (a count
  // carried over from an earlier run) took no time here.
  if (!first_done_) first_done_ = done;
  const auto now = clock_->now_monotonic();
  if (now - last_ < every_) return std::nullopt;
  // Moves only when a line is due, so calls in between don't postpone the next one.
  last_ = now;
  if (total == 0) return fmt::format("{}: {} {}", what_, done, unit_);
  // Clamped before the subtraction below, since total - done is unsigned and would wrap.
  done = std::min(done, total);
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const uint64_t moved = done > *first_done_ ? done - *first_done_ : 0;
  // Without movement the rate would be zero and the division below meaningless.
  if (moved == 0 || seconds <= 0) return fmt::format("{}: {} of {} {}", what_, done, total, unit_);
  const double rate = static_cast<double>(moved) / seconds;
  // Adding 0.5 rounds to the nearest second: first report 1000, now 2200 of 5000 after 5 s gives
  // 240/s, and 2800 / 240 = 11.67 becomes 12.
  const auto left = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5));
  return fmt::format("{}: {} of {} {} ({:.0f} {}/s, about {} left)", what_, done, total, unit_, rate, unit_,
                     duration_text(left));
}

std::string duration_text(std::chrono::seconds d) {
  const int64_t s = std::max<int64_t>(d.count(), 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return s % 60 == 0 ? fmt::format("{} min", s / 60) : fmt::format("{} min {} s", s / 60, s % 60);
  // From an hour up, leftover seconds are dropped: 7530 s leaves 330, so "2 h 5 min".
  const int64_t minutes = (s % 3600) / 60;
  return minutes == 0 ? fmt::format("{} h", s / 3600) : fmt::format("{} h {} min", s / 3600, minutes);
}

}  // namespace quintaros::types
