// Dialling through a scripted SOCKS5 proxy on 127.0.0.1, the lockdown and onion rules of
// connect_peer_via, and stops that cut dials in progress.
#include "p2p/socks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"
#include "p2p/dial.h"
#include "p2p/dialogue.h"
#include "net/line_reader.h"

namespace quintaros::p2p {
namespace {

using namespace std::chrono_literals;
using net::NetError;
using net::testing::BlackHole;
using net::testing::loopback;
using net::testing::read_exactly;
using net::testing::ScriptedServer;
using Bytes = std::vector<uint8_t>;

// A proxy that answers the greeting with `method`, then (after 05 00) reads the request,
// keeps it, answers with `reply` and sends "after\n" through the tunnel.
struct ScriptedProxy {
  ScriptedProxy(Bytes m, Bytes r, bool t = true) : method(std::move(m)), reply(std::move(r)), tunnel(t) {}
  Bytes method, reply;
  bool tunnel;  // send "after\n" behind the reply
  Bytes request;
  // Declared after the fields its handler uses, so they are built before a connection can reach it
  // and are destroyed after it.
  ScriptedServer server{[this](net::OwnedFd& fd) {
    std::string greeting = read_exactly(fd.get(), 3);
    // Version 5, one offered method, method 0 for no authentication. The explicit length 3 keeps
    // the zero byte, at which a plain literal would end.
    if (greeting != std::string("\x05\x01\x00", 3)) return;
    if (!net::write_all(fd.get(), method)) return;
    if (method != Bytes{5, 0}) return;
    std::string head = read_exactly(fd.get(), 4);
    if (head.size() < 4) return;
    std::string rest;
    // The address type decides how much is left: 4 address bytes and 2 of port make 6, 16 and 2
    // make 18, and a name is preceded by its length byte.
    switch (head[3]) {
      case 1: rest = read_exactly(fd.get(), 6); break;
      case 4: rest = read_exactly(fd.get(), 18); break;
      case 3: {
        std::string n = read_exactly(fd.get(), 1);
        rest = n + read_exactly(fd.get(), static_cast<uint8_t>(n.at(0)) + 2u);
        break;
      }
    }
    for (char c : head + rest) request.push_back(static_cast<uint8_t>(c));
    if (net::write_all(fd.get(), reply) && tunnel) (void)net::write_all(fd.get(), "after\n");
  }};
  socks::SocksProxy proxy() const { return socks::SocksProxy{server.addr()}; }
};

const Bytes kOk = {5, 0};
Bytes reply_v4(uint8_t code = 0) { return {5, code, 0, 1, 9, 9, 9, 9, 0x1f, 0x90}; }

TEST(Socks5, RequestCarriesTheTargetInItsForm) {
  // 249 letters and the 6 characters of .onion make 255, the largest value the single length byte
  // can carry.
  const std::string name255(255 - 6, 'n');
  struct Case {
    std::string target;
    Bytes request;
  };
  // A name goes out as type 3 with its length byte, the text and the port high byte first, so
  // 17891 ends the request as 45 e3 in hex.
  auto name_request = [](const std::string& host, uint16_t port) {
    std::string r = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
                    static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
    return Bytes(r.begin(), r.end());
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:80", {5, 1, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"[2a00::1]:80", {5, 1, 0, 4, 0x2a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {"abcdefghijklmnop.onion:17891", name_request("abcdefghijklmnop.onion", 17891)},
      {name255 + ".onion:1", name_request(name255 + ".onion", 1)},  // 255 bytes: the most a request holds
      {"seed.example:+443", name_request("seed.example", 443)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    ScriptedProxy p{kOk, reply_v4()};
    auto d = p.proxy().connect(c.target, 5000);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_TRUE(d->via_proxy);
    net::LineReader r(d->socket.get());
    EXPECT_EQ(r.read_line(64), "after\n");  // the tunnel starts right after the reply
    // Joined before the comparison, so the handler has finished writing request.
    p.server.join();
    EXPECT_EQ(p.request, c.request);
  }
}

TEST(Socks5, RefusalsInOrder) {
  struct Case {
    std::string name;
    Bytes method, reply;
    std::string target;
    NetError error;
  };
  // Rows with "before" in their name break two rules at once and expect the one checked first: 04
  // 00 01 has a wrong version and a nonzero reserved byte and must fail on the version. The code
  // row stops after four bytes, so the code has to be judged before any address is read.
  std::vector<Case> cases = {
      {"wants a password", {5, 2}, {}, "1.2.3.4:80", NetError::invalid_data("SOCKS5 proxy refused unauthenticated CONNECT")},
      {"not a SOCKS5 method reply", {4, 0}, {}, "1.2.3.4:80",
       NetError::invalid_data("SOCKS5 proxy refused unauthenticated CONNECT")},
      {"name of 256 bytes", kOk, reply_v4(), std::string(256, 'n') + ":80",
       NetError::invalid_input("hostname too long for SOCKS5")},
      {"bad target", kOk, reply_v4(), "1.2.3.4:0", NetError::invalid_input("port must be non-zero")},
      {"version before reserved byte", kOk, {4, 0, 1, 1, 0, 0, 0, 0, 0, 0}, "1.2.3.4:80",
       NetError::invalid_data("not a SOCKS5 reply")},
      {"reserved byte before code", kOk, {5, 1, 1, 1, 0, 0, 0, 0, 0, 0}, "1.2.3.4:80",
       NetError::invalid_data("SOCKS5 reply has a nonzero reserved byte")},
      {"code before address type", kOk, {5, 2, 0, 9}, "1.2.3.4:80", NetError::other("SOCKS5 CONNECT failed (code 2)")},
      {"unknown address type", kOk, {5, 0, 0, 2, 0, 0}, "1.2.3.4:80",
       NetError::invalid_data("unknown SOCKS5 address type")},
      {"bound IPv4 cut short", kOk, {5, 0, 0, 1, 1, 2, 3}, "1.2.3.4:80",
       NetError::eof("failed to fill whole buffer")},
      {"bound name cut short", kOk, {5, 0, 0, 3, 10, 'a', 'b'}, "1.2.3.4:80",
       NetError::eof("failed to fill whole buffer")},
      {"bound IPv6 cut short", kOk, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1.2.3.4:80",
       NetError::eof("failed to fill whole buffer")},
  };
  for (uint8_t code = 1; code <= 8; ++code) {
    cases.push_back({"reply code " + std::to_string(code), kOk, reply_v4(code), "1.2.3.4:80",
                     NetError::other("SOCKS5 CONNECT failed (code " + std::to_string(code) + ")")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the tunnel text a short reply really ends. The IPv4 row lacks 3 bytes, and the six
    // of "after\n" would otherwise be read as the rest of the address and port.
    ScriptedProxy p{c.method, c.reply, false};  // closes right after the reply
    auto d = p.proxy().connect(c.target, 5000);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.error) << d.error().message;
  }
}

// The line read back proves that the bound address is consumed to the byte. One byte too few would
// leave part of the port in front of the text, and one too many would lose its first letter.
TEST(Socks5, BoundAddressesOfEveryTypeAreSkipped) {
  const Bytes name_reply = {5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0, 80};
  Bytes v6_reply = {5, 0, 0, 4};
  v6_reply.resize(4 + 18, 7);
  for (const Bytes& reply : {reply_v4(), name_reply, v6_reply}) {
    ScriptedProxy p{kOk, reply};
    auto d = p.proxy().connect("1.2.3.4:80", 5000);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    net::LineReader r(d->socket.get());
    EXPECT_EQ(r.read_line(64), "after\n");
  }
}

// Addresses for connect_peer_via: a listener that records direct dials without accepting
// them, and a proxy address that refuses every connection.
struct Targets {
  net::OwnedFd direct;
  std::string direct_addr;
  socks::SocksProxy dead_proxy;
  Targets() {
    direct = std::move(*net::tcp_listen(loopback()));
    direct_addr = net::local_addr(direct.get())->to_string();
    // This listener is closed when the constructor returns, so its address stays known but nobody
    // listens there. The address must be read while the socket is still open.
    auto closed = net::tcp_listen(loopback());
    dead_proxy.addr = net::local_addr(closed->get())->to_string();
  }
  // A finished connect waits in the listener's queue, so this can be asked after the dial.
  // Accepting takes it out again, which keeps one case's dial from counting for the next; when
  // none came, it costs the full 50 ms.
  bool dialled_directly() { return net::accept_for(direct.get(), 50ms).has_value(); }
};

TEST(ConnectPeerVia, LockdownOnionAndFallbackRules) {
  Targets t;
  types::MapEnvironment open, locked;
  locked.set(std::string(kPrivacyLockdownVariable), "1");
  FallbackWarning warning;
  struct Case {
    std::string name;
    const types::Environment* env;
    bool with_proxy;
    std::string target;
    std::optional<NetError::Kind> error;  // none: dialled directly
    std::string message;                  // when set, the exact error text
  };
  // The first row aims at the live listener, where a direct attempt would succeed and show, so the
  // refusal has to come from the dead proxy. An onion name without a proxy gives AddrNotAvailable
  // normally but PermissionDenied under lockdown, so lockdown is decided first.
  const std::vector<Case> cases = {
      {"lockdown: the proxy's error, no direct try", &locked, true, t.direct_addr, NetError::Kind::ConnectionRefused, ""},
      {"lockdown without a proxy", &locked, false, t.direct_addr, NetError::Kind::PermissionDenied,
       "outbound P2P requires SOCKS5; no proxy configured"},
      {"lockdown without a proxy, onion", &locked, false, "abc.onion:17891", NetError::Kind::PermissionDenied,
       "outbound P2P requires SOCKS5; no proxy configured"},
      {"onion through a failing proxy", &open, true, "abc.onion:17891", NetError::Kind::ConnectionRefused, ""},
      {".onion inside a name counts", &open, true, "abc.onion.example:17891", NetError::Kind::ConnectionRefused, ""},
      {"onion without a proxy", &open, false, "abc.onion:17891", NetError::Kind::AddrNotAvailable,
       "onion destinations require SOCKS5"},
      {"ordinary target falls back", &open, true, t.direct_addr, std::nullopt, ""},
      {"no proxy: direct", &open, false, t.direct_addr, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one warning, and just one row has a failing proxy together with a target
    // that may be dialled directly.
    DialContext ctx{*c.env, nullptr, &warning};
    auto d = connect_peer_via(c.target, 2000, c.with_proxy ? &t.dead_proxy : nullptr, ctx);
    if (!c.error) {
      ASSERT_TRUE(d.has_value()) << d.error().message;
      EXPECT_FALSE(d->via_proxy);
      EXPECT_TRUE(t.dialled_directly());
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().kind, *c.error) << d.error().message;
      if (!c.message.empty()) {
        EXPECT_EQ(d.error().message, c.message);
      }
      EXPECT_FALSE(t.dialled_directly());
    }
  }
  // The fallback happened once above; the warning said so once and stays quiet now.
  EXPECT_TRUE(warning.warned());
  EXPECT_FALSE(warning.note("p", "t"));
}

TEST(ConnectPeerVia, ThroughAWorkingProxy) {
  types::MapEnvironment locked;
  locked.set(std::string(kPrivacyLockdownVariable), "yes");
  ScriptedProxy p{kOk, reply_v4()};
  const auto proxy = p.proxy();
  auto d = connect_peer_via("abc.onion:17891", 5000, &proxy, DialContext{locked});
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_TRUE(d->via_proxy);
}

TEST(ConnectDirect, RefusesTargetsThatAreNoAddress) {
  EXPECT_EQ(connect_direct("no-port", 1000).error().kind, NetError::Kind::InvalidInput);
  EXPECT_EQ(connect_direct("127.0.0.1:http", 1000).error().kind, NetError::Kind::InvalidInput);
}

// Stands for the node's shutdown: registered sockets are shut down by stop(), and no
// registration is taken afterwards.
class StopTracker final : public SocketTracker {
 public:
  // The stopped check and the insertion share one lock with stop(), so a socket is either in the
  // map when stop() walks it, or refused and shut down here. None can slip in between.
  std::expected<Guard, NetError> track_socket(int fd) override {
    std::lock_guard lock(mu_);
    if (stopped_) {
      net::shutdown_both(fd);
      return std::unexpected(NetError::other("node shutdown requested"));
    }
    // A fresh id is the key because descriptor numbers are reused after a close; a late guard then
    // erases its own entry and not a newer socket's.
    uint64_t id = next_++;
    fds_[id] = fd;
    return std::make_unique<Reg>(this, id);
  }
  // Sockets are shut down and not closed, as the dialling side still owns them; a blocked connect
  // or read then returns. The map is emptied at once, so a guard dropped later erases an id that
  // is no longer there, which does nothing.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, fd] : fds_) net::shutdown_both(fd);
    fds_.clear();
  }
  size_t registered() {
    std::lock_guard lock(mu_);
    return fds_.size();
  }

 private:
  struct Reg final : Registration {
    Reg(StopTracker* t, uint64_t id) : t_(t), id_(id) {}
    // Reaches back into the tracker, so the tracker must outlive its guards; the tests declare it
    // before the dial result.
    ~Reg() override {
      std::lock_guard lock(t_->mu_);
      t_->fds_.erase(id_);
    }
    StopTracker* t_;
    uint64_t id_;
  };
  std::mutex mu_;
  std::map<uint64_t, int> fds_;
  uint64_t next_ = 0;
  bool stopped_ = false;
};

// A stop ends a dial at once, whether it waits for a connect or for a stalled proxy.
TEST(DialStop, CutsAConnectAndAStalledProxy) {
  BlackHole hole;
  // A proxy that accepts and never answers the greeting, until its client goes away.
  ScriptedServer stalled([](net::OwnedFd& fd) { (void)read_exactly(fd.get(), 1 << 20); });
  const socks::SocksProxy stalled_proxy{stalled.addr()};
  types::MapEnvironment locked;
  locked.set(std::string(kPrivacyLockdownVariable), "1");
  struct Case {
    std::string name;
    std::function<std::expected<Dialed, NetError>(SocketTracker*)> dial;
  };
  const std::vector<Case> cases = {
      {"direct connect to a black hole", [&](SocketTracker* tr) { return connect_direct(hole.text(), 20000, tr); }},
      {"proxy that stalls", [&](SocketTracker* tr) {
         return connect_peer_via("abc.onion:17891", 20000, &stalled_proxy, DialContext{locked, tr});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopTracker tracker;
    // Polls for up to 200 times 10 ms until the dial has registered its socket, then gives it 100
    // ms to block. Even the slowest stop comes after about 2.1 s, below the 5 s bound, while the
    // dial's own limit of 20000 ms is far above it, so a timeout cannot pass for a stop.
    std::thread stopper([&] {
      for (int i = 0; i < 200 && tracker.registered() == 0; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
      tracker.stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto d = c.dial(&tracker);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the loop body can be left, because destroying a std::thread that was not
    // joined ends the program.
    stopper.join();
    EXPECT_FALSE(d.has_value());
    EXPECT_LT(took, 5s);
    EXPECT_EQ(tracker.registered(), 0u);
  }
  // A dial that starts after the stop is refused before it connects.
  StopTracker stopped;
  stopped.stop();
  EXPECT_EQ(connect_direct(hole.text(), 20000, &stopped).error().message, "node shutdown requested");
}

// The registration outlives the connect: a stop also cuts the hello of a peer that never
// answers, until the caller drops the guard.
TEST(DialStop, TheRegistrationCoversTheHandshake) {
  ScriptedServer silent([](net::OwnedFd& fd) { (void)read_exactly(fd.get(), 1 << 20); });
  StopTracker tracker;
  auto d = connect_direct(silent.addr(), 20000, &tracker);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // The guard travels in d->pending, so the return of connect_direct does not end the
  // registration.
  EXPECT_EQ(tracker.registered(), 1u);
  PeerStream s(std::move(d->socket));
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    tracker.stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto info = handshake(s, LocalChain{});
  stopper.join();
  EXPECT_FALSE(info.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  d->pending.reset();
  EXPECT_EQ(tracker.registered(), 0u);
}

}  // namespace
}  // namespace quintaros::p2p
