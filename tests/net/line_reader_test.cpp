// The bounded line reader: limits, end of stream, deadlines and read-ahead kept per connection.
#include "net/line_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace quintaros::net {
namespace {

using Kind = LineError::Kind;
using namespace std::chrono_literals;

// One outcome of read_line: a line, or the kind of failure (with the partial bytes).
struct Outcome {
  std::string line;
  std::optional<Kind> error;
  bool operator==(const Outcome&) const = default;
};
Outcome ok(std::string s) { return {std::move(s), std::nullopt}; }
Outcome fails(Kind k, std::string partial = {}) { return {std::move(partial), k}; }

std::vector<Outcome> read_all(LineReader& r, size_t limit, size_t max_calls) {
  std::vector<Outcome> out;
  for (size_t i = 0; i < max_calls; ++i) {
    auto l = r.read_line(limit);
    if (l) {
      out.push_back(ok(*l));
      continue;
    }
    out.push_back(fails(l.error().kind, l.error().partial));
    if (l.error().kind != Kind::TooLong) break;
  }
  return out;
}

TEST(LineReader, LimitsAndEndsOfStream) {
  struct Case {
    std::string name, input;
    size_t limit;
    std::vector<Outcome> expect;
  };
  const std::string big(20000, 'x');  // spans several buffer fills
  const std::vector<Case> cases = {
      {"empty stream", "", 16, {fails(Kind::Closed)}},
      {"two lines then closed", "a\nbc\n", 16, {ok("a\n"), ok("bc\n"), fails(Kind::Closed)}},
      {"newline alone", "\n", 16, {ok("\n"), fails(Kind::Closed)}},
      {"closed inside a line", "a\nbc", 16, {ok("a\n"), fails(Kind::Truncated, "bc")}},
      {"line of exactly the limit", "abc\n", 4, {ok("abc\n"), fails(Kind::Closed)}},
      {"one byte over the limit", "abcd\n", 4, {fails(Kind::TooLong), ok("\n"), fails(Kind::Closed)}},
      {"limit reached, then closed", "abcd", 4, {fails(Kind::Truncated, "abcd")}},
      {"long line across fills", big + "\n", 20001, {ok(big + "\n"), fails(Kind::Closed)}},
      {"long line one over", big + "y\n", 20001, {fails(Kind::TooLong)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LineReader::from_memory(types::as_bytes(c.input));
    auto got = read_all(r, c.limit, c.expect.size());
    EXPECT_EQ(got, c.expect);
  }
}

struct Pair {
  OwnedFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

TEST(LineReader, KeepsReadAheadForTheNextCall) {
  Pair p;
  ASSERT_TRUE(write_all(p.b.get(), "first\nsecond\nthi"));
  LineReader r(p.a.get());
  EXPECT_EQ(r.read_line(64), "first\n");
  EXPECT_EQ(r.buffered(), 10u);  // "second\nthi" came in the same read
  EXPECT_EQ(r.read_line(64), "second\n");
  ASSERT_TRUE(write_all(p.b.get(), "rd\n"));
  EXPECT_EQ(r.read_line(64), "third\n");
}

TEST(LineReader, DeadlineKeepsThePartialLine) {
  Pair p;
  LineReader r(p.a.get());
  ASSERT_TRUE(write_all(p.b.get(), "hal"));
  auto start = std::chrono::steady_clock::now();
  auto l = r.read_line(64, deadline_in(100ms));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Kind::TimedOut);
  EXPECT_EQ(l.error().io.kind, NetError::Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(write_all(p.b.get(), "f\n"));
  EXPECT_EQ(r.read_line(64, deadline_in(1s)), "half\n");
}

TEST(LineReader, SocketReadTimeoutIsATimeOut) {
  Pair p;
  ASSERT_TRUE(set_read_timeout(p.a.get(), 50ms));
  LineReader r(p.a.get());
  auto l = r.read_line(64);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Kind::TimedOut);
}

// A peer sends 4 MiB less 8 bytes and no newline: while the line is under way the reader
// never reserves more than the limit and one read, and however the line ends (its
// newline, a byte past the limit, the peer hanging up) the large buffer is returned.
TEST(LineReader, ALongUnfinishedLineReservesAtMostTheLimitAndOneRead) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  constexpr size_t kSent = kLimit - 8;
  struct Case {
    const char* name;
    std::string ending;  // sent after the long part; "close": the peer hangs up
    Kind kind;           // or no failure: the line itself
    bool line = false;
  };
  const Case cases[] = {
      {"its newline", "\n", Kind::TimedOut, true},
      {"past the limit", std::string(16, 'b'), Kind::TooLong},
      {"the peer hangs up", "close", Kind::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread writer([&] { EXPECT_TRUE(write_all(p.b.get(), std::string(kSent, 'a'))); });
    LineReader r(p.a.get());
    size_t most = 0;
    while (r.buffered() < kSent) {  // each call reads what has come, then waits briefly
      auto l = r.read_line(kLimit, deadline_in(50ms));
      ASSERT_FALSE(l);
      ASSERT_EQ(l.error().kind, Kind::TimedOut);
      most = std::max(most, r.reserved());
    }
    writer.join();
    EXPECT_LE(most, kLimit + LineReader::kDefaultBuffer);
    EXPECT_GE(most, kSent);
    if (c.ending == "close") {
      p.b.reset();
    } else {
      ASSERT_TRUE(write_all(p.b.get(), c.ending));
    }
    auto end = r.read_line(kLimit, deadline_in(10s));
    if (c.line) {
      ASSERT_TRUE(end);
      EXPECT_EQ(end->size(), kSent + 1);
    } else {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind, c.kind);
      // Only the start of the line is copied out, not megabytes nobody reads.
      if (c.kind == Kind::Truncated) {
        EXPECT_EQ(end.error().partial, std::string(detail::LineBuffer::kKeepBytes, 'a'));
      }
    }
    EXPECT_LE(r.reserved(), LineReader::kDefaultBuffer + detail::LineBuffer::kKeepBytes);
  }
}

// With a line time limit, a line must end within it of its first byte however its bytes
// trickle in; the wait before a line's first byte does not count.
TEST(LineReader, ATrickledLineEndsAtTheLineTimeLimit) {
  Pair p;
  LineReader r(p.a.get());
  r.set_line_time_limit(300ms);
  auto idle = r.read_line(64, deadline_in(400ms));  // longer than the limit, no byte yet
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, Kind::TimedOut);
  ASSERT_TRUE(write_all(p.b.get(), "quick"));
  ASSERT_TRUE(write_all(p.b.get(), "\n"));
  EXPECT_EQ(r.read_line(64, deadline_in(10s)), "quick\n");

  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      if (!write_all(p.b.get(), "x")) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  // The caller's own wait is far longer: the trickle alone would keep the line going.
  auto slow = r.read_line(1 << 20, deadline_in(60s));
  stop = true;
  trickle.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Kind::TooSlow);
}

TEST(LineReader, OtherReadErrorsAreIo) {
  OwnedFd dir(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  LineReader r(dir.get());
  auto l = r.read_line(64);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Kind::Io);
  EXPECT_EQ(l.error().io.os_error, EISDIR);
}

// read_line_into reads what read_line reads, whole lines and failures alike; its
// unfinished lines are whole (no 64 KiB cut) and a line too long leaves its first bytes.
TEST(LineReader, IntoTheCallersStringReadsTheSameLines) {
  const std::string big(100'000, 'x');  // longer than a kept partial
  struct Case {
    std::string name, input;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"empty stream", "", 16},
      {"two lines then closed", "a\nbc\n", 16},
      {"closed inside a line", "a\nbc", 16},
      {"one byte over the limit", "abcd\n", 4},
      {"limit reached, then closed", "abcd", 4},
      {"long line across fills", big + "\n", big.size() + 1},
      {"long line one over", big + "y\n", big.size() + 1},
      {"long line closed unfinished", big, big.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = LineReader::from_memory(types::as_bytes(c.input));
    auto into = LineReader::from_memory(types::as_bytes(c.input));
    std::string line = "left over from before";
    for (int call = 0; call < 4; ++call) {
      auto want = plain.read_line(c.limit);
      auto got = into.read_line_into(line, c.limit);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(line, *want);
        continue;
      }
      ASSERT_EQ(got.error().kind, want.error().kind);
      if (want.error().kind == Kind::Truncated) {
        EXPECT_EQ(line, c.input.substr(c.input.rfind('\n') + 1));
        EXPECT_EQ(got.error().partial, "");
      } else if (want.error().kind == Kind::TooLong) {
        EXPECT_EQ(line, c.input.substr(0, c.limit));
      } else {
        EXPECT_EQ(line, "");
      }
      if (want.error().kind != Kind::TooLong) break;
    }
  }
}

TEST(LineReader, IntoKeepsTheCallersCapacityAndATimedOutPartial) {
  Pair p;
  LineReader r(p.a.get());
  std::string line;
  const std::string big(1 << 20, 'z');
  std::thread writer([&] { EXPECT_TRUE(write_all(p.b.get(), big + "\nshort\n")); });
  ASSERT_TRUE(r.read_line_into(line, 2 << 20, deadline_in(10s)));
  writer.join();
  EXPECT_EQ(line, big + "\n");
  const char* kept = line.data();
  ASSERT_TRUE(r.read_line_into(line, 2 << 20, deadline_in(10s)));
  EXPECT_EQ(line, "short\n");
  EXPECT_EQ(line.data(), kept);  // the same buffer, not a new one per line

  // A time-out leaves the caller's string empty and the bytes in the reader, for either
  // form to finish the line.
  ASSERT_TRUE(write_all(p.b.get(), "hal"));
  auto timed = r.read_line_into(line, 64, deadline_in(50ms));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, Kind::TimedOut);
  EXPECT_EQ(line, "");
  ASSERT_TRUE(write_all(p.b.get(), "f"));
  ASSERT_FALSE(r.read_line_into(line, 64, deadline_in(50ms)));
  ASSERT_TRUE(write_all(p.b.get(), "\n"));
  EXPECT_EQ(r.read_line(64, deadline_in(1s)), "half\n");
}

}  // namespace
}  // namespace quintaros::net
