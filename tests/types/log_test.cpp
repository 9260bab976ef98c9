#include "types/log.h"

#include <gtest/gtest.h>

#include <map>

namespace quintaros {
namespace {

TEST(LogFilter, DirectivesAndThresholds) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, LogLevel>> thresholds;
    size_t warnings = 0;
  };
  const std::vector<Case> cases = {
      {"", {{"quintarosd", LogLevel::Info}, {"anything", LogLevel::Info}}},
      {"  ", {{"quintarosd", LogLevel::Info}}},
      {"info", {{"quintarosd", LogLevel::Info}}},
      {"WARN", {{"quintarosd", LogLevel::Warn}}},
      {"off", {{"quintarosd", LogLevel::Off}}},
      // A target directive alone covers only its target.
      {"quintarosd=debug", {{"quintarosd", LogLevel::Debug}, {"quintaros::node", LogLevel::Off}}},
      {"info,quintarosd=debug",
       {{"quintarosd", LogLevel::Debug}, {"quintarosd::run", LogLevel::Debug}, {"quintaros::p2p", LogLevel::Info}}},
      // The longest matching target decides, wherever it stands in the list.
      {"quintaros::node::runtime=trace,quintaros=warn,error",
       {{"quintaros::node::runtime", LogLevel::Trace},
        {"quintaros::node::rpc", LogLevel::Warn},
        {"other", LogLevel::Error}}},
      {"quintarosd", {{"quintarosd", LogLevel::Trace}, {"x", LogLevel::Off}}},
      {"debug,info", {{"x", LogLevel::Info}}},  // a later word overrides
      // Malformed directives are skipped; the rest apply.
      {"debug,bogus=loud,=info,a b,quintarosd=", {{"quintarosd", LogLevel::Debug}}, 4},
      {"foo==x,warn", {{"foo", LogLevel::Warn}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto parsed = parse_log_filter(c.text);
    EXPECT_EQ(parsed.warnings.size(), c.warnings);
    for (const auto& w : parsed.warnings) EXPECT_TRUE(w.starts_with("warning: ignoring log directive \"")) << w;
    for (const auto& [target, level] : c.thresholds) {
      SCOPED_TRACE(target);
      EXPECT_EQ(parsed.filter.threshold(target), level);
    }
  }
}

TEST(LogFilter, EnabledComparesSeverity) {
  const auto filter = parse_log_filter("warn").filter;
  EXPECT_FALSE(filter.enabled(LogLevel::Info, "x"));
  EXPECT_TRUE(filter.enabled(LogLevel::Warn, "x"));
  EXPECT_TRUE(filter.enabled(LogLevel::Error, "x"));
  EXPECT_FALSE(parse_log_filter("off").filter.enabled(LogLevel::Error, "x"));
}

TEST(LogFields, QuotedOnlyWhereALineWouldBecomeAmbiguous) {
  EXPECT_EQ(format_log_fields({{"height", 12}, {"hash", "ab01"}, {"ok", true}}), " height=12 hash=ab01 ok=true");
  EXPECT_EQ(format_log_fields({{"dir", "/a b"}, {"empty", ""}, {"q", "say \"hi\"\n"}, {"eq", "a=b"}}),
            " dir=\"/a b\" empty=\"\" q=\"say \\\"hi\\\"\\n\" eq=\"a=b\"");
}

TEST(LogColor, OnlyATerminalThatShowsItGetsColour) {
  struct Case {
    const char* name;
    bool terminal;
    std::map<std::string, std::string, std::less<>> vars;
    bool color;
  };
  const std::vector<Case> cases = {
      {"terminal", true, {{"TERM", "xterm-256color"}}, true},
      {"terminal, empty NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {"terminal, NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"terminal, dumb", true, {{"TERM", "dumb"}}, false},
      {"terminal, no TERM", true, {}, false},
      {"terminal, empty TERM", true, {{"TERM", ""}}, false},
      {"file or pipe", false, {{"TERM", "xterm"}}, false},
      {"file or pipe, empty NO_COLOR", false, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_color_wanted(types::MapEnvironment(c.vars), c.terminal), c.color);
  }
}

TEST(LoggingDeathTest, InstallsOnceOnly) {
  EXPECT_DEATH(
      {
        install_logging({});
        install_logging({});
      },
      "Unable to install global subscriber");
}

}  // namespace
}  // namespace quintaros
