// Two functions timed in turn, a round at a time, so that a change in the shared
// machine's speed falls on both alike. The ratio reported is the median of the rounds'
// ratios, which one slow round cannot move.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quintaros::bench {

class PairedRounds {
 public:
  // Times one call of ours, then one of reference.
  template <typename Ours, typename Reference>
  void round(Ours&& ours, Reference&& reference) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    reference();
    const auto t2 = Clock::now();
    const double a = seconds(t1 - t0), b = seconds(t2 - t1);
    ours_total_ += a;
    reference_total_ += b;
    ratios_.push_back(a / b);
  }

  // Counters "<ours>" and "<reference>" (mean seconds per round times scale, e.g. 1e3 for
  // names ending in "_ms") and "ratio".
  void report(benchmark::State& state, const std::string& ours, const std::string& reference, double scale) {
    if (ratios_.empty()) return;
    const double n = static_cast<double>(ratios_.size());
    std::sort(ratios_.begin(), ratios_.end());
    state.counters[ours] = ours_total_ / n * scale;
    state.counters[reference] = reference_total_ / n * scale;
    state.counters["ratio"] = ratios_[ratios_.size() / 2];
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::vector<double> ratios_;
  double ours_total_ = 0, reference_total_ = 0;
};

}  // namespace quintaros::bench
