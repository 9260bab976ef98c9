// Loopback helpers for the socket tests: a scripted server thread and an address that
// never answers a connect.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace quintaros::net::testing {

inline net::SocketAddr loopback(uint16_t port = 0) { return net::SocketAddr(net::IpAddr::v4_of(127, 0, 0, 1), port); }

// A listener on 127.0.0.1 whose thread accepts one connection and runs `script` on it.
// The destructor joins the thread; a script must end by itself (a peer hanging up does).
class ScriptedServer {
 public:
  using Script = std::function<void(net::OwnedFd&)>;
  explicit ScriptedServer(Script script) {
    auto l = net::tcp_listen(loopback());
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = net::local_addr(listener_.get())->port();
    thread_ = std::thread([this, s = std::move(script)] {
      auto c = net::accept_for(listener_.get(), std::chrono::seconds(10));
      if (!c) return;
      s(c->fd);
    });
  }
  ~ScriptedServer() { join(); }
  // Waits for the script to end; what it recorded may be read afterwards.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  net::OwnedFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback address whose connects hang: a listener with a full accept queue that is
// never accepted from drops every further SYN, so a connect waits for its time-out.
class BlackHole {
 public:
  BlackHole() {
    auto l = net::tcp_listen(loopback(), 0);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = *net::local_addr(listener_.get());
    // Fill the queue until a connect no longer completes at once.
    for (int i = 0; i < 16; ++i) {
      auto c = net::tcp_connect(addr_, std::chrono::milliseconds(200));
      if (!c) return;
      fillers_.push_back(std::move(*c));
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  const net::SocketAddr& addr() const { return addr_; }
  std::string text() const { return addr_.to_string(); }

 private:
  net::OwnedFd listener_;
  net::SocketAddr addr_;
  std::vector<net::OwnedFd> fillers_;
};

// Reads until `n` bytes have arrived or the peer stops sending.
inline std::string read_exactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

}  // namespace quintaros::net::testing
