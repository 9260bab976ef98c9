/*
 * Reads newline-ended requests from a local socket pair and checks where FrameReader cuts them,
 * what it keeps and how it fails. Pair holds both ends: the reader gets a, and the test writes to
 * b or closes it. The limits are short, so a test can wait out a real deadline. The last two tests
 * need no socket and cover the text helpers for trimming and for spotting HTTP.
 */
#include "node/rpc/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quintaros::node::rpc {
namespace {

using namespace std::chrono_literals;

// Owns both descriptors, so it must outlive the reader and any writer thread that uses it.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    ::close(a);
    if (b >= 0) ::close(b);
  }
  void send(std::string_view s) const {
    // A send may take only part of the data, so the rest is sent again. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a signal that ends the process.
    while (!s.empty()) {
      const ssize_t n = ::send(b, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void hang_up() {
    ::close(b);
    // Marks the end as closed so that the destructor does not close the same number twice.
    b = -1;
  }
};

// Short limits so that every deadline is seen quickly.
FrameReader reader(const Pair& p, size_t max = 64) { return FrameReader(p.a, 150ms, 150ms, max); }

TEST(RpcFrame, SplitsRequestsAndKeepsTheRest) {
  Pair p;
  auto r = reader(p);
  // One write carries two whole requests and the start of a third, which the reader must hold
  // until its end arrives. Line endings, \r included, stay in the frame.
  p.send("{\"a\":1}\n{\"b\":2}\n{\"c\"");
  EXPECT_EQ(r.read_frame(), "{\"a\":1}\n");
  EXPECT_EQ(r.read_frame(), "{\"b\":2}\n");
  p.send(":3}\r\n");
  EXPECT_EQ(r.read_frame(), "{\"c\":3}\r\n");
}

TEST(RpcFrame, LimitCountsTheNewline) {
  Pair p;
  auto r = reader(p, 16);
  p.send(std::string(15, 'x') + "\n");
  EXPECT_EQ(r.read_frame(), std::string(15, 'x') + "\n");
  // With a limit of 16, 15 characters and the newline just fit; this line is 17 bytes.
  std::thread writer([&] { p.send(std::string(16, 'y') + "\n"); });
  auto over = r.read_frame();
  writer.join();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FrameError::Kind::TooLarge);
  EXPECT_EQ(over.error().message, "request too large");
}

TEST(RpcFrame, EndsAndDeadlines) {
  struct Case {
    const char* name;
    std::string sent;
    bool hang_up;
    FrameError::Kind kind;
    const char* message;
  };
  // Whether any byte has arrived decides the kind: a close is End or Truncated, a wait is
  // IdleTimeout or FrameDeadline.
  const Case cases[] = {
      {"nothing then close", "", true, FrameError::Kind::End, "end of stream"},
      {"half a line then close", "{\"method\"", true, FrameError::Kind::Truncated, "truncated RPC frame"},
      {"nothing at all", "", false, FrameError::Kind::IdleTimeout, "RPC idle timeout"},
      {"half a line and wait", "{\"method\"", false, FrameError::Kind::FrameDeadline, "RPC frame deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto r = reader(p);
    if (!c.sent.empty()) p.send(c.sent);
    if (c.hang_up) p.hang_up();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = r.read_frame();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

TEST(RpcFrame, TricklingBytesDoNotExtendTheFrameDeadline) {
  Pair p;
  auto r = reader(p);
  std::thread writer([&] {
    // Gaps of 40 ms stay below the 150 ms limit, so a deadline restarted by each byte would not
    // fire before the last one, at about 360 ms.
    for (int i = 0; i < 10; ++i) {
      p.send("x");
      std::this_thread::sleep_for(40ms);
    }
  });
  auto got = r.read_frame();
  writer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FrameError::Kind::FrameDeadline);
}

TEST(RpcText, Trimming) {
  EXPECT_EQ(trim_unicode_space(" \t{\"m\":1}\r\n"), "{\"m\":1}");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(trim_unicode_space(" \n "), "");
}

TEST(RpcText, HttpRequestLines) {
  struct Case {
    const char* line;
    bool http;
  };
  // A known method in capitals, a space and a plausible target are enough; the version may be
  // absent. POSTED shows that a matching prefix does not count.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\n", true},
      {"GET /status HTTP/1.0\r\n", true},
      {"OPTIONS * HTTP/1.1\r\n", true},
      {"PUT http://127.0.0.1:17883/ HTTP/1.1\r\n", true},
      {"CONNECT 127.0.0.1:17883 HTTP/1.1\r\n", true},
      {"HEAD /\r\n", true},
      {"DELETE /x\n", true},
      {"PATCH /x\n", true},
      {"{\"method\":\"status\"}\n", false},
      {"GET\n", false},
      {"GET status\n", false},
      {"get / HTTP/1.1\n", false},
      {"POSTED /\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(looks_like_http_request(c.line), c.http);
  }
}

}  // namespace
}  // namespace quintaros::node::rpc
