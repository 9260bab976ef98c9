#include "types/progress.h"

#include <gtest/gtest.h>

namespace quintaros::types {
namespace {

using namespace std::chrono_literals;

// One meter through a run: silent inside a period, then a line per period whose rate
// counts from the first report, so a count carried in from before is not work done here.
TEST(ProgressMeter, OneLinePerPeriodWithRateAndTimeLeft) {
  ManualClock clock;
  ProgressMeter meter(clock, "replaying chain", "blocks");
  struct Step {
    std::chrono::milliseconds after;
    uint64_t done, total;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {0ms, 1000, 5000, std::nullopt},  // the first report starts the count
      {4999ms, 1400, 5000, std::nullopt},
      {1ms, 1500, 5000, "replaying chain: 1500 of 5000 blocks (100 blocks/s, about 35 s left)"},
      {1s, 1600, 5000, std::nullopt},
      {4s, 2000, 5000, "replaying chain: 2000 of 5000 blocks (100 blocks/s, about 30 s left)"},
      {5s, 2000, 5000, "replaying chain: 2000 of 5000 blocks (67 blocks/s, about 45 s left)"},
      {5s, 9000, 5000, "replaying chain: 5000 of 5000 blocks (200 blocks/s, about 0 s left)"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].after);
    EXPECT_EQ(meter.update(steps[i].done, steps[i].total), steps[i].line);
  }
}

TEST(ProgressMeter, NoProgressAndNoTotalSayWhatIsKnown) {
  ManualClock clock;
  ProgressMeter stuck(clock, "importing", "blocks");
  EXPECT_EQ(stuck.update(7, 10), std::nullopt);
  clock.advance(5s);
  EXPECT_EQ(stuck.update(7, 10), "importing: 7 of 10 blocks");
  ProgressMeter open(clock, "syncing", "pages");
  clock.advance(5s);
  EXPECT_EQ(open.update(3, 0), "syncing: 3 pages");
}

TEST(DurationText, TwoUnitsAtMost) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-1, "0 s"},  {0, "0 s"},           {59, "59 s"},       {60, "1 min"},     {61, "1 min 1 s"},
      {3599, "59 min 59 s"}, {3600, "1 h"}, {3661, "1 h 1 min"}, {90000, "25 h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(duration_text(std::chrono::seconds(s)), text) << s;
}

}  // namespace
}  // namespace quintaros::types
