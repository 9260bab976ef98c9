// The light-client gateway over real loopback sockets: raw requests and the exact bytes
// that come back, the limits with shortened waits, and the rate table on its own.
#include "node/gateway/mobile_gateway.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "node/gateway/mobile_http.h"
#include "node/node_fixture.h"
#include "support/process_fixture.h"
#include "node/rpc/dispatch.h"

namespace quintaros::node::mobile {
namespace {

using namespace std::chrono_literals;
using test_support::connect_loopback;

// A gateway on a free loopback port around a fixture node; stopped and joined at the end.
struct Gateway {
  // The constructor hands the thread a pointer into fx and a lambda that reads port, so both must
  // outlive it. That holds because the destructor joins the workers before any member is
  // destroyed.
  test_support::NodeFixture fx;
  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  uint16_t port = test_support::free_port();

  // The trust flag goes into the fixture's environment before the gateway thread is spawned, so
  // the gateway starts with the value under test. With nullopt the variable is left untouched.
  explicit Gateway(MobileTimings t = quick(), std::optional<std::string> trust = std::nullopt) {
    if (trust) fx.env.set("QUINTAROS_TRUST_LOOPBACK_PROXY", *trust);
    MobileOptions o;
    o.timings = t;
    o.clock = &types::system_clock();
    ThreadJob job = fx.job(shutdown, workers);
    job.env = &fx.env;
    workers->spawn([this, job, o] { spawn_mobile(fmt::format("127.0.0.1:{}", port), job, o); });
    // The gateway binds on its own thread, so the first connection attempts may fail; they are
    // repeated for up to 5 s. The probe sends no request and must not use up rate budget, because
    // the limit tests expect the full kRequestsPerWindow afterwards.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const int fd = connect_loopback(port);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        5s));
    std::this_thread::sleep_for(50ms);  // the probe's connection is served and gone
  }
  // Requests the stop first and then joins; in the other order the join would wait on threads that
  // have no reason to end. Tests that drop the gateway early rely on this too.
  ~Gateway() {
    shutdown->request();
    EXPECT_TRUE(workers->join_all_bounded(5s));
  }
  // Short accept and worker waits let the threads notice a stop quickly. header_deadline keeps its
  // default here, and tests that need another limit change their own copy.
  static MobileTimings quick() {
    MobileTimings t;
    t.accept_wait = 10ms;
    t.worker_wait = 10ms;
    t.deadline = 2s;
    t.write_timeout = 2s;
    return t;
  }
};

// Everything the gateway sends until it closes (or 5 s pass).
std::string read_all(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  // The end is fixed once, so limit bounds the whole answer and not each read. A trickle of bytes
  // cannot stretch it.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and ends the loop. Without this check a negative
    // value could reach poll, which takes it as waiting without end.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close and a socket error both end the read, and so does the time limit above. An
    // empty result alone therefore does not prove a close; tests where that matters also measure
    // the time.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Loops because send may take part of the data. The gateway may close while a long request is
// still going out, as with the 20,000-byte header, so MSG_NOSIGNAL turns SIGPIPE into an error
// return and the rest is dropped quietly.
void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends `request`, optionally ends the sending side, and reads the answer.
std::string http_exchange(uint16_t port, std::string_view request, bool half_close = false) {
  const int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  send_all(fd, request);
  // Ending the sending side alone lets the gateway see the end of input at once, while an answer,
  // if it wrongly sent one, could still be read. Without it a truncated request would be held
  // until a deadline.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got = read_all(fd);
  ::close(fd);
  return got;
}

// Spells out the whole response, so a changed header order, spelling or length fails the
// comparison. An empty body gives "Content-Length: 0" and nothing after the blank line, which is
// what the 204 rows expect.
std::string answer(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Headers: content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Connection: close\r\n"
      "Cache-Control: no-store\r\n"
      "\r\n"
      "{}",
      status, body.size(), body);
}

// The length is taken from the body, so these requests are always framed correctly. Rows about bad
// framing write their headers by hand.
std::string post(std::string_view body, std::string_view path = "/") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     path, body.size(), body);
}

TEST(MobileGateway, RawRequestsAndTheirExactAnswers) {
  Gateway g;
  NodeState& node = *g.fx.node;
  // What the node's dispatch answers to a request, as the gateway must pass it on.
  const auto rpc_answer = [&](std::string_view request) {
    // Runs the request straight through dispatch on the same node, so the expected bytes follow
    // the node's real state. The parsed request is dereferenced unchecked; pass only valid
    // JSON-RPC text.
    return answer("200 OK", rpc::write_rpc_res(rpc::dispatch(*rpc::read_rpc_req(request), node)));
  };
  // A plain GET is expected to answer like an RPC with empty params and id 1. This text is built
  // before the table runs and is compared again near its end, so no row in between may change what
  // status reports.
  const std::string status = rpc_answer(R"({"method":"status","params":{},"id":1})");
  const std::string peers = rpc_answer(R"({"method":"peers","params":{},"id":1})");
  const std::string framing = answer("400 Bad Request", R"({"error":"invalid HTTP framing"})");
  const std::string not_allowed = answer("405 Method Not Allowed", R"({"error":"POST a JSON-RPC body"})");
  // The parser's own message for an empty text is reused, so a reworded parse error does not break
  // this expectation.
  const std::string bad_json_empty =
      answer("400 Bad Request", error_body("bad json: " + rpc::read_rpc_req("").error().to_string()));
  // The request line with its line end takes 16 bytes, "X-Pad: " takes 7 and the closing two line
  // ends take 4, leaving 16,357 for padding and 16,384 in total. The row that subtracts 3 instead
  // of 4 comes to 16,385 and is closed unanswered.
  const std::string big_header_ok = "GET / HTTP/1.1\r\nX-Pad: " + std::string(16'384 - 16 - 7 - 4, 'a') + "\r\n\r\n";
  // A body of 27 bytes behind headers that a front proxy could frame differently.
  const std::string body27 = R"({"method":"banner","id":12})";
  // The hand-written rows state Content-Length: 27. If the body changed size, they could be
  // refused for a wrong length and no longer show that the odd header name is the cause.
  ASSERT_EQ(body27.size(), 27u);
  // The result text alone, to be placed in an answer whose id has 23 digits. That id does not fit
  // 64 bits, so the expected answer is joined by hand to show the digits coming back unchanged.
  const std::string banner = *rpc::dispatch(rpc::RpcReq{"banner", nullptr, 1, std::nullopt}, node).result;
  ASSERT_EQ(big_header_ok.size(), 16'384u);

  struct Case {
    const char* name;
    std::string request;
    std::string expected;  // empty: closed without an answer
    // Set by the two truncated rows alone; the others leave the connection open in both directions
    // and wait for the gateway to close it.
    bool half_close = false;
  };
  // Refusals come in two kinds: a status with a JSON error, or a close without a byte for
  // truncated, oversized or non-UTF-8 input. Bytes past the stated length are ignored on a POST
  // (26 are read, "garbage" is not), but any body on GET or OPTIONS is a framing error.
  // 18446744073709551616 is 2^64, one more than a 64-bit length can hold.
  const Case cases[] = {
      {"GET /", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", status},
      {"GET /status", "GET /status HTTP/1.1\r\n\r\n", status},
      {"GET alone is /", "GET\r\n\r\n", status},
      {"GET /peers", "GET /peers HTTP/1.1\r\n\r\n", peers},
      {"GET /peers/", "GET /peers/ HTTP/1.1\r\n\r\n", peers},
      {"GET /status/", "GET /status/ HTTP/1.1\r\n\r\n", not_allowed},
      {"GET with a query", "GET /status?x=1 HTTP/1.1\r\n\r\n", not_allowed},
      {"lower-case get", "get / HTTP/1.1\r\n\r\n", not_allowed},
      {"DELETE", "DELETE / HTTP/1.1\r\n\r\n", not_allowed},
      {"OPTIONS", "OPTIONS /anything HTTP/1.1\r\nOrigin: https://x\r\n\r\n", answer("204 No Content", "")},
      {"GET with length 0", "GET / HTTP/1.1\r\nContent-Length:  0 \r\n\r\n", status},
      {"GET with length 5", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", framing},
      {"GET with two lengths", "GET / HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n", framing},
      {"GET chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", framing},
      {"GET without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", framing},
      {"GET name with a space", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", framing},
      {"GET name with an underscore", "GET / HTTP/1.1\r\nX_Y: x\r\n\r\n", framing},
      {"GET control byte", std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"), framing},
      {"GET DEL byte", std::string("GET / HTTP/1.1\r\nX: a\x7fz\r\n\r\n"), framing},
      {"GET tab in a value", "GET / HTTP/1.1\r\nX: a\tz\r\n\r\n", status},
      {"GET with a body", "GET / HTTP/1.1\r\n\r\nx", framing},
      {"OPTIONS with a body", "OPTIONS / HTTP/1.1\r\n\r\n{}", framing},
      {"POST peers", post(R"({"method":"peers","id":2})"), rpc_answer(R"({"method":"peers","id":2})")},
      {"POST status", post(R"({"method":"status","id":3})"), rpc_answer(R"({"method":"status","id":3})")},
      {"POST banner", post(R"({"method":"banner","id":4})"), rpc_answer(R"({"method":"banner","id":4})")},
      {"POST get_utxo_root", post(R"({"method":"get_utxo_root","id":5})"), rpc_answer(R"({"method":"get_utxo_root","id":5})")},
      {"POST scan_feed", post(R"({"method":"scan_feed","params":{"from":0},"id":6})"),
       rpc_answer(R"({"method":"scan_feed","params":{"from":0},"id":6})")},
      {"POST submit_tx", post(R"({"method":"submit_tx","params":{},"id":7})"), rpc_answer(R"({"method":"submit_tx","params":{},"id":7})")},
      {"POST get_headers", post(R"({"method":"get_headers","id":8})"), rpc_answer(R"({"method":"get_headers","id":8})")},
      {"POST array form, auth ignored", post(R"(["banner", null, 9, "not-the-token"])"),
       rpc_answer(R"({"method":"banner","id":9})")},
      {"POST on another path", post(R"({"method":"banner","id":10})", "/wallet-api"), rpc_answer(R"({"method":"banner","id":10})")},
      {"POST with blanks around", post(" \r\n{\"method\":\"banner\",\"id\":11}\n  "), rpc_answer(R"({"method":"banner","id":11})")},
      {"POST more than its length",
       "POST / HTTP/1.1\r\nContent-Length: 26\r\n\r\n{\"method\":\"banner\",\"id\":1}garbage",
       rpc_answer(R"({"method":"banner","id":1})")},
      {"POST get_blocks", post(R"({"method":"get_blocks","id":1})"),
       answer("403 Forbidden", R"({"error":"method 'get_blocks' is not available on the mobile API"})")},
      {"POST Status", post(R"({"method":"Status","id":1})"),
       answer("403 Forbidden", R"({"error":"method 'Status' is not available on the mobile API"})")},
      {"POST mine_one", post(R"({"method":"mine_one","id":1})"),
       answer("403 Forbidden", R"({"error":"method 'mine_one' is not available on the mobile API"})")},
      {"POST a quote in the method", post(R"({"method":"a\"b","id":1})"),
       answer("403 Forbidden", R"({"error":"method 'a\"b' is not available on the mobile API"})")},
      {"POST empty body", post(""), bad_json_empty},
      {"POST without a length", "POST / HTTP/1.1\r\n\r\n{}", framing},
      {"POST length +5", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", framing},
      {"POST length 5a", "POST / HTTP/1.1\r\nContent-Length: 5a\r\n\r\n", framing},
      {"POST empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", framing},
      {"POST two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", framing},
      {"POST chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", framing},
      {"POST identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", framing},
      {"POST without a colon", "POST / HTTP/1.1\r\nContent-Length: 2\r\nbroken\r\n\r\n{}", framing},
      {"POST chunked with a blank before the colon",
       "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 27\r\n\r\n" + body27, framing},
      {"POST a second length with a blank before the colon",
       "POST / HTTP/1.1\r\nContent-Length : 5\r\nContent-Length: 27\r\n\r\n" + body27, framing},
      {"POST a tab before the colon", "POST / HTTP/1.1\r\nContent-Length\t: 27\r\n\r\n" + body27, framing},
      {"POST name with an underscore", "POST / HTTP/1.1\r\nX_Y: 1\r\nContent-Length: 27\r\n\r\n" + body27, framing},
      {"POST empty name", "POST / HTTP/1.1\r\n: x\r\nContent-Length: 27\r\n\r\n" + body27, framing},
      {"POST id past 64 bits comes back as sent", post(R"({"method":"banner","id":12345678901234567890123})"),
       answer("200 OK", R"({"result":)" + banner + R"(,"error":null,"id":12345678901234567890123})")},
      {"POST length overflows", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", framing},
      {"413 from the length alone", "POST / HTTP/1.1\r\nContent-Length: 524289\r\n\r\n",
       answer("413 Payload Too Large", R"({"error":"body too large"})")},
      {"truncated body", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"method\"", "", true},
      {"truncated headers", "GET / HTTP/1.1\r\nHost: x\r\n", "", true},
      {"header block of exactly 16384 bytes", big_header_ok, status},
      {"header block one byte longer", "GET / HTTP/1.1\r\nX-Pad: " + std::string(16'384 - 16 - 7 - 3, 'a') + "\r\n\r\n",
       ""},
      {"headers past 16384 without an end", "GET / HTTP/1.1\r\nX: " + std::string(20'000, 'a'), ""},
      {"header text not UTF-8", "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", ""},
      {"body not UTF-8", post("\xff\xfe"), ""},
  };
  // All rows share one gateway and one client address, so they draw on a single rate budget. Keep
  // the table below kRequestsPerWindow, or late rows would get a 429 instead of their own answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_exchange(g.port, c.request, c.half_close), c.expected);
  }
}

TEST(MobileGateway, LargestBodyIsRead) {
  Gateway g;
  std::string body = R"({"method":"banner","id":1})";
  // Trailing blanks are valid around JSON, so the 26-byte request grows to exactly kMaxBodyBytes
  // without changing its meaning. The expected answer is therefore that of the short request.
  body.append(kMaxBodyBytes - body.size(), ' ');
  rpc::RpcReq req{"banner", nullptr, 1, std::nullopt};
  EXPECT_EQ(http_exchange(g.port, post(body)), answer("200 OK", rpc::write_rpc_res(rpc::dispatch(req, *g.fx.node))));
}

TEST(MobileGateway, SilentAndSlowClientsAreClosedAtTheDeadline) {
  auto t = Gateway::quick();
  t.deadline = 300ms;
  Gateway g(t);
  // One client per stage: nothing sent, headers without their end, and a body with 1 of its 10
  // bytes.
  for (const std::string sent : {"", "GET / HTTP/1.1\r\n", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"}) {
    SCOPED_TRACE(sent);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_exchange(g.port, sent), "");
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows the client was given its time, with 50 ms of slack. The upper one lies
    // under the 5 s limit of read_all, so a pass means the gateway closed the connection and the
    // read did not merely run out.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 4s);
  }
}

// The header block has a deadline of its own, shorter than the request's: a client that
// sends a request line and stops is closed at it, while one whose headers came in time
// still has the whole deadline for its body.
TEST(MobileGateway, TheHeaderBlockHasAShorterDeadline) {
  auto t = Gateway::quick();
  // Far above the header deadline and every bound checked below, so a close within 10 s cannot
  // come from the request's deadline.
  t.deadline = 30s;
  t.header_deadline = 300ms;
  Gateway g(t);
  const int slow = connect_loopback(g.port);
  ASSERT_GE(slow, 0);
  const auto t0 = std::chrono::steady_clock::now();
  send_all(slow, "GET / HTTP/1.1\r\nHost: x\r\n");
  // The 20 s limit is longer than the 10 s checked next; if the gateway kept the connection open,
  // the time check would fail.
  EXPECT_EQ(read_all(slow, 20s), "");  // closed unanswered...
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // ...well before the request's deadline
  ::close(slow);

  const std::string body = R"({"method":"banner","id":1})";
  const int fd = connect_loopback(g.port);
  ASSERT_GE(fd, 0);
  // The complete header block and 5 of the 26 body bytes go out together. The other 21 follow
  // after twice the header deadline, and the request must still be answered.
  send_all(fd, fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body.substr(0, 5)));
  std::this_thread::sleep_for(600ms);  // past the header deadline, inside the request's
  send_all(fd, body.substr(5));
  rpc::RpcReq req{"banner", nullptr, 1, std::nullopt};
  EXPECT_EQ(read_all(fd), answer("200 OK", rpc::write_rpc_res(rpc::dispatch(req, *g.fx.node))));
  ::close(fd);
}

TEST(MobileClientSlots, AtMostTheLimitPerAddressUntilOneIsGivenBack) {
  // Declared before the slots, so it is destroyed after them; a slot reduces its count when it is
  // destroyed.
  ClientSlots slots(2);
  auto a1 = slots.claim("198.51.100.1");
  auto a2 = slots.claim("198.51.100.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.claim("198.51.100.1"));
  auto b = slots.claim("198.51.100.2");  // another address counts apart
  EXPECT_TRUE(b);
  EXPECT_EQ(slots.held("198.51.100.1"), 2u);
  // Moving out of *a1 leaves the optional engaged around an emptied slot, so the reset below
  // really destroys one. If that counted as a return, the count would drop to 1 while moved still
  // holds the place.
  ClientSlots::Slot moved = std::move(*a1);
  a1.reset();  // a moved-from slot gives nothing back
  EXPECT_EQ(slots.held("198.51.100.1"), 2u);
  { ClientSlots::Slot gone = std::move(moved); }
  EXPECT_EQ(slots.held("198.51.100.1"), 1u);
  EXPECT_TRUE(slots.claim("198.51.100.1"));  // taken and given back at once
  a2.reset();
  b.reset();
  EXPECT_EQ(slots.held("198.51.100.1"), 0u);
  EXPECT_EQ(slots.held("198.51.100.2"), 0u);
}

TEST(MobileGateway, TheRequestAfterTheLimitIsRefused) {
  Gateway g;
  const std::string options = "OPTIONS / HTTP/1.1\r\n\r\n";
  // OPTIONS counts like any other request, and every round opens a new connection, so the count
  // follows the address and not the connection. The loop must finish within one window, or the
  // next request would be admitted again.
  for (unsigned i = 0; i < kRequestsPerWindow; ++i) ASSERT_EQ(http_exchange(g.port, options), answer("204 No Content", "")) << i;
  const std::string refused = answer("429 Too Many Requests", R"({"error":"rate limited"})");
  EXPECT_EQ(http_exchange(g.port, options), refused);
  // Another method from the same address is refused as well: there is one budget for all of them.
  EXPECT_EQ(http_exchange(g.port, "GET / HTTP/1.1\r\n\r\n"), refused);
}

// With the trust flag, a loopback proxy's visitors count apart; without it (any value
// but "1"), every request counts under the proxy's own address.
TEST(MobileGateway, ForwardedVisitorsCountApartOnlyWhenTrusted) {
  const auto via = [](std::string_view visitor) {
    // The first entry stays the same and the last one varies. If the gateway counted by the first,
    // both visitors would share a budget and the trusted case would fail.
    return fmt::format("OPTIONS / HTTP/1.1\r\nX-Forwarded-For: 198.51.100.1, {}\r\n\r\n", visitor);
  };
  const std::string ok = answer("204 No Content", "");
  const std::string refused = answer("429 Too Many Requests", R"({"error":"rate limited"})");
  for (const char* trust : {"1", "true", "01"}) {
    SCOPED_TRACE(trust);
    const bool trusted = std::string_view(trust) == "1";
    // A new gateway per value starts with an empty rate table, so requests spent under one value
    // do not carry over to the next.
    Gateway g(Gateway::quick(), trust);
    for (unsigned i = 0; i < kRequestsPerWindow; ++i) ASSERT_EQ(http_exchange(g.port, via("203.0.113.9")), ok) << i;
    EXPECT_EQ(http_exchange(g.port, via("203.0.113.9")), refused);
    EXPECT_EQ(http_exchange(g.port, via("203.0.113.10")), trusted ? ok : refused);
    EXPECT_EQ(http_exchange(g.port, "OPTIONS / HTTP/1.1\r\n\r\n"), trusted ? ok : refused);
  }
}

TEST(MobileGateway, ConnectionsPastTheQueueAreClosedAtOnce) {
  auto t = Gateway::quick();
  // Has to outlast the two 500 ms pauses and the check on the extra connection, since the held
  // ones must still be open at the end.
  t.deadline = 3s;
  Gateway g(t);
  std::vector<int> held;
  // First one connection per worker, taken up before the queue fills (a burst could
  // fill the queue before an idle worker wakes to empty it), then 16 that wait.
  for (const size_t n : {size_t{kWorkerThreads}, kQueueSize}) {
    for (size_t i = 0; i < n; ++i) {
      held.push_back(connect_loopback(g.port));
      ASSERT_GE(held.back(), 0);
    }
    std::this_thread::sleep_for(500ms);
  }
  const int extra = connect_loopback(g.port);
  ASSERT_GE(extra, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // A connection that was queued or held open would keep this read waiting for its full 2 s and
  // fail the 1 s bound below.
  EXPECT_EQ(read_all(extra, 2s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ::close(extra);
  // The held ones are still open.
  for (size_t i = 0; i < held.size(); ++i) {
    const int fd = held[i];
    pollfd p{fd, POLLIN, 0};
    // With a zero timeout poll reports the present state. A closed peer makes a socket readable,
    // so 0 means neither an answer nor a close has arrived.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "held " << i;
    ::close(fd);
  }
}

TEST(MobileGateway, ShutdownCutsAConnectionBeingRead) {
  auto t = Gateway::quick();
  // Long enough that the request's own deadline cannot be what frees the worker within the 2 s
  // allowed.
  t.deadline = 60s;
  auto g = std::make_unique<Gateway>(t);
  const int fd = connect_loopback(g->port);
  send_all(fd, "GET / HTTP/1.1\r\n");
  // Gives a worker time to pick up the connection and block on the unfinished headers, so the stop
  // meets a read in progress.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  g.reset();  // requests the stop and joins
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(read_all(fd, 1s), "");
  ::close(fd);
}

TEST(MobileGateway, ABindFailureLeavesNoGateway) {
  test_support::NodeFixture fx;
  auto shutdown = std::make_shared<Shutdown>();
  auto workers = std::make_shared<Workers>();
  ThreadJob job = fx.job(shutdown, workers);
  job.env = &fx.env;
  // Called on the test's own thread, unlike in Gateway, so a call that failed to return would hang
  // the test. The count of 0 then shows that no worker stayed behind.
  spawn_mobile("not an address", job);  // returns at once
  EXPECT_EQ(workers->running(), 0u);
}

TEST(MobileRates, WindowAndTableBounds) {
  const types::Clock::Instant t0{std::chrono::hours(1)};
  // A 60 s window, at most 4 keys, and 3 requests per key and window.
  RateTable rates(60s, 4, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rates.admit("a", t0));
  // The fourth request inside the window is refused. One second later the window has ended, at
  // exactly 60 s, and the refusal has neither prolonged it nor counted towards the next.
  EXPECT_FALSE(rates.admit("a", t0 + 59s));
  EXPECT_TRUE(rates.admit("a", t0 + 60s));  // a new window, counted from 1
  EXPECT_TRUE(rates.admit("a", t0 + 61s));
  EXPECT_TRUE(rates.admit("a", t0 + 62s));
  // The second window began at 60 s and took requests at 60, 61 and 62 s, so this one is the
  // fourth.
  EXPECT_FALSE(rates.admit("a", t0 + 63s));

  // A full table of fresh keys refuses a newcomer while its members are still served.
  RateTable full(60s, 4, 120);
  // The digit in the name sets the start: k1 at 1 s after t0, up to k4 at 4 s. The windows
  // therefore end one after another, from 61 s to 64 s.
  for (const char* k : {"k1", "k2", "k3", "k4"}) EXPECT_TRUE(full.admit(k, t0 + std::chrono::seconds(k[1] - '0')));
  EXPECT_FALSE(full.admit("new", t0 + 30s));
  EXPECT_TRUE(full.admit("k1", t0 + 30s));
  // The refused newcomer left no entry, and k1's second request did not add one.
  EXPECT_EQ(full.size(), 4u);
  // Once k1's and k2's windows have ended they are dropped and the newcomer fits.
  EXPECT_TRUE(full.admit("new", t0 + 62s));
  // At 62 s the windows of k1 (ended at 61 s) and k2 (ending at 62 s) are over, while k3 and k4
  // run on. Those two and the newcomer make 3.
  EXPECT_EQ(full.size(), 3u);
  // The gateway's own table holds 4,096 clients.
  RateTable gateway(60s);
  for (size_t i = 0; i < kRateTableKeys; ++i) ASSERT_TRUE(gateway.admit(std::to_string(i), t0));
  EXPECT_FALSE(gateway.admit("one more", t0 + 59s));
  EXPECT_TRUE(gateway.admit("0", t0 + 59s));
  // All entries began at t0, so at 60 s every one has expired, including "0", whose request at 59
  // s did not renew its window. The whole table is emptied and the newcomer is alone in it.
  EXPECT_TRUE(gateway.admit("one more", t0 + 60s));
  EXPECT_EQ(gateway.size(), 1u);
}

TEST(MobileHttp, ClientKeys) {
  const auto ip = [](const char* t) { return std::optional<net::IpAddr>(*net::IpAddr::parse(t)); };
  // A request line must come first, since client_key does not read the first line as a header; a
  // row below checks just that.
  const std::string xff = "GET / HTTP/1.1\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n";
  struct Case {
    const char* name;
    std::optional<net::IpAddr> peer;
    std::string headers;
    bool trust;
    std::string key;
  };
  // The forwarded address counts only if trust is set, the peer is loopback and the last entry of
  // the first such header parses; failing any of these, the peer's own address is the key. The
  // "fwd:" prefix keeps a visitor apart from a direct peer with the same address. Addresses are
  // normalised, so 2001:DB8:0:0::5 becomes 2001:db8::5 and two spellings share one budget.
  const Case cases[] = {
      {"no peer address", std::nullopt, xff, true, "unknown"},
      {"trusted loopback proxy", ip("127.0.0.1"), xff, true, "fwd:203.0.113.9"},
      {"any 127 address", ip("127.8.9.10"), xff, true, "fwd:203.0.113.9"},
      {"IPv6 loopback", ip("::1"), xff, true, "fwd:203.0.113.9"},
      {"an IPv6 visitor in standard form", ip("::1"), "GET /\r\nx-forwarded-for: 2001:DB8:0:0::5\r\n", true,
       "fwd:2001:db8::5"},
      {"mapped loopback is not loopback", ip("::ffff:127.0.0.1"), xff, true, "::ffff:127.0.0.1"},
      {"untrusted", ip("127.0.0.1"), xff, false, "127.0.0.1"},
      {"not loopback", ip("203.0.113.7"), xff, true, "203.0.113.7"},
      {"last entry not an address", ip("127.0.0.1"), "GET /\r\nX-Forwarded-For: 203.0.113.9, unknown\r\n", true,
       "127.0.0.1"},
      {"only the first header decides", ip("127.0.0.1"),
       "GET /\r\nX-Forwarded-For: junk\r\nX-Forwarded-For: 203.0.113.9\r\n", true, "127.0.0.1"},
      {"name with blanks around", ip("127.0.0.1"), "GET /\r\n X-Forwarded-For :203.0.113.9 \r\n", true,
       "fwd:203.0.113.9"},
      {"the request line is not a header", ip("127.0.0.1"), "X-Forwarded-For: 203.0.113.9\r\n", true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_key(c.peer, c.headers, c.trust), c.key);
  }
}

}  // namespace
}  // namespace quintaros::node::mobile
