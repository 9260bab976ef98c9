// The bounded line reader: limits, end of stream, deadlines and read-ahead kept per connection.
#include "p2p/net/line_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "p2p/net/socket.h"

namespace quintaros::p2p::net {
namespace {

using Kind = LineError::Kind;
using namespace std::chrono_literals;

// One outcome of read_line: a line, or the kind of failure (with the partial bytes).
struct Outcome {
  // On failure this holds the partial bytes instead of a line.
  std::string line;
  std::optional<Kind> error;
  bool operator==(const Outcome&) const = default;
};
Outcome ok(std::string s) { return {std::move(s), std::nullopt}; }
Outcome fails(Kind k, std::string partial = {}) { return {std::move(partial), k}; }

// Goes on after TooLong, because the reader stays usable and the rest of the long line comes out
// of later calls. Other failures end the loop. max_calls is the number of expected outcomes, so
// what would follow them is not looked at.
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
  // The limit counts the newline: "abc\n" just fits in 4. For "abcd\n" the first 4 bytes are
  // consumed and dropped with TooLong, and the newline left over reads as a line of its own.
  // "abcd" followed by a close is Truncated, not TooLong, since no byte beyond the limit was seen.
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
    auto r = LineReader::from_memory(as_bytes(c.input));
    auto got = read_all(r, c.limit, c.expect.size());
    EXPECT_EQ(got, c.expect);
  }
}

struct Pair {
  // The tests read from `a` and write to `b`. Both ends are closed when the pair goes out of
  // scope.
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
  // "thi" was still buffered from the first read, so only "rd\n" had to come from the socket.
  EXPECT_EQ(r.read_line(64), "third\n");
}

TEST(LineReader, DeadlineKeepsThePartialLine) {
  Pair p;
  LineReader r(p.a.get());
  ASSERT_TRUE(write_all(p.b.get(), "hal"));
  // Taken before the deadline is computed, so a correct wait cannot measure shorter than 100 ms.
  auto start = std::chrono::steady_clock::now();
  auto l = r.read_line(64, deadline_in(100ms));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Kind::TimedOut);
  EXPECT_EQ(l.error().io.kind, NetError::Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(write_all(p.b.get(), "f\n"));
  // "hal" survived the time-out inside the reader. Had it been dropped, this call would return
  // "f\n".
  EXPECT_EQ(r.read_line(64, deadline_in(1s)), "half\n");
}

TEST(LineReader, SocketReadTimeoutIsATimeOut) {
  Pair p;
  // No deadline is passed to read_line here; the time-out of the socket itself must be reported as
  // the same kind.
  ASSERT_TRUE(set_read_timeout(p.a.get(), 50ms));
  LineReader r(p.a.get());
  auto l = r.read_line(64);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Kind::TimedOut);
}

TEST(LineReader, OtherReadErrorsAreIo) {
  // A directory opens for reading, but read() on it fails with EISDIR. That gives an error that is
  // neither a time-out nor an end of stream.
  OwnedFd dir(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  LineReader r(dir.get());
  auto l = r.read_line(64);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, Kind::Io);
  EXPECT_EQ(l.error().io.os_error, EISDIR);
}

}  // namespace
}  // namespace quintaros::p2p::net
