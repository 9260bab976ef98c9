// A progress line for long work (a chain replay, an import, a wallet sync): at most one
// line every few seconds, saying how far the work is, how fast it goes and how long it
// should still take, so that a long run is never silent.
//
//   ProgressMeter meter(clock, "replaying chain", "blocks");
//   ... for each step: if (auto line = meter.update(done, total)) print(*line);
//
// prints, for example,
//
//   replaying chain: 1200 of 5000 blocks (240 blocks/s, about 16 s left)
//
// The rate is taken over the whole run so far, so one slow step does not swing the
// estimate. The first line comes one period after the meter was made: work that ends
// sooner says nothing.
//
// Thread rules: one meter belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "types/clock.h"

namespace quintaros::types {

inline constexpr std::chrono::seconds kProgressPeriod{5};

class ProgressMeter {
 public:
  // `clock` must outlive the meter.
  ProgressMeter(const Clock& clock, std::string what, std::string unit, std::chrono::milliseconds every = kProgressPeriod);

  // The line to show now, or nullopt when the previous one is less than a period old.
  // `done` above `total` is shown as total; a total of 0 shows the count alone.
  std::optional<std::string> update(uint64_t done, uint64_t total);

 private:
  const Clock* clock_;
  std::string what_;
  std::string unit_;
  std::chrono::milliseconds every_;
  Clock::Instant started_;
  Clock::Instant last_;
  std::optional<uint64_t> first_done_;
};

// "45 s", "3 min 20 s", "2 h 5 min": a duration to the nearest second, in two units at most.
std::string duration_text(std::chrono::seconds d);

}  // namespace quintaros::types
