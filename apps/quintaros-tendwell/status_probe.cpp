// status: one JSON-RPC "status" request over a fresh TCP connection, every step bounded
// by the time-out and the reply by 1 MiB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "quintaros-tendwell/commands.h"
#include "rpc/node_results.h"
#include "storage/json_text.h"
#include "types/json_partial.h"

namespace quintaros::tendwell {

namespace {

constexpr std::string_view kRequest = "{\"method\":\"status\",\"params\":{},\"id\":1}\n";
constexpr size_t kReplyLimit = 1'048'576;
constexpr size_t kReadSize = 8'192;

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The first address of the text: a numeric "ip:port" or "[v6]:port", else host:port
// through the resolver.
std::expected<sockaddr_storage, Error> resolve(const std::string& address) {
  const Error cannot(fmt::format("cannot resolve {}", address));
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(Error("missing port in the address").context(cannot.message()));
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(Error("invalid port number").context(cannot.message()));
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = bracketed ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(Error(::gai_strerror(rc)).context(cannot.message()));
  if (found == nullptr) return std::unexpected(Error(fmt::format("{} resolved to nothing", address)));
  sockaddr_storage out{};
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  return out;
}

std::expected<void, int> connect_within(int fd, const sockaddr_storage& addr, int timeout_ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (n == 0) return std::unexpected(ETIMEDOUT);
    if (n < 0) return std::unexpected(errno);
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return std::unexpected(err);
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

std::expected<NodeStatus, Error> probe_status(types::NetworkId network, const std::string& address, uint64_t timeout_secs) {
  auto pinned = pinned_genesis(network);
  if (!pinned) return std::unexpected(pinned.error());
  auto addr = resolve(address);
  if (!addr) return std::unexpected(addr.error());

  const std::string no_node = fmt::format("no node answering at {}. Is it running, and is --rpc-listen set to this address?", address);
  if (timeout_secs == 0) return std::unexpected(Error("a time-out of 0 seconds is invalid").context(no_node));
  const int timeout_ms = timeout_secs > 86'400 ? 86'400'000 : static_cast<int>(timeout_secs * 1000);

  Socket sock(::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::unexpected(Error(os_text(errno)).context(no_node));
  if (auto r = connect_within(sock.fd(), *addr, timeout_ms); !r) return std::unexpected(Error(os_text(r.error())).context(no_node));

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(Error(os_text(errno)));
  }

  for (size_t sent = 0; sent < kRequest.size();) {
    const ssize_t n = ::send(sock.fd(), kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(Error(os_text(n < 0 ? errno : EPIPE)).context(fmt::format("no node answering at {}: RPC write failed", address)));
    }
    sent += static_cast<size_t>(n);
  }

  std::string reply;
  char buf[kReadSize];
  while (reply.size() < kReplyLimit && reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(sock.fd(), buf, std::min(kReadSize, kReplyLimit - reply.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
      return std::unexpected(Error(os_text(err)).context(fmt::format("no node answering at {}: RPC read failed", address)));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  if (reply.empty()) {
    return std::unexpected(Error(fmt::format("no node answering at {}: RPC connection closed without a reply", address)));
  }
  // Only the first line is the reply.
  if (const auto lf = reply.find('\n'); lf != std::string::npos) reply.resize(lf + 1);

  auto value = storage::parse_json_text(reply);
  if (!value) return std::unexpected(Error(value.error()).context("the node's reply was not JSON"));
  const auto& v = *value;
  if (!v.is_object() || v.empty()) return std::unexpected(Error("reply had no result"));
  if (v.contains("error") && !v["error"].is_null()) {
    return std::unexpected(Error(fmt::format("node refused status: {}", v["error"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
  }
  if (!v.contains("result")) return std::unexpected(Error("reply had no result"));
  // Members missing or of another type count as absent.
  using S = rpc::StatusResult;
  const auto result = types::read_partial<S>(v["result"]);
  const S& r = result.value;
  const std::string& genesis = r.genesis;
  if (genesis != *pinned) {
    std::string hint;
    for (const auto other : types::kAllNetworks) {
      if (auto g = pinned_genesis(other); other != network && g && *g == genesis) hint = fmt::format("; it is on {0}; add --network {0}", types::name(other));
    }
    return std::unexpected(Error(fmt::format("the node at {} is on a different chain: genesis {} where this build expects {}{}",
                                             address, short_text(genesis), short_text(*pinned), hint)));
  }
  NodeStatus status;
  status.network = std::string(types::name(network));
  const uint64_t blocks = r.blocks;
  if (result.has(&S::blocks)) {
    status.tip_height = blocks == 0 ? 0 : blocks - 1;
  } else if (result.has(&S::tip_height)) {
    status.tip_height = r.tip_height;
  } else {
    return std::unexpected(Error("reply carried no height"));
  }
  if (result.has(&S::best_peer_height)) status.best_peer_height = r.best_peer_height;
  // An older node listed its peers' addresses under "peers".
  if (result.has(&S::peers)) status.peers = r.peers;
  else if (auto listed = types::read_partial<rpc::PeersResult>(v["result"], &rpc::PeersResult::peers);
           listed.has(&rpc::PeersResult::peers))
    status.peers = listed.value.peers.size();
  status.loading = r.loading;
  if (status.loading && r.load_total > 0) {
    status.load_done = blocks;
    status.load_total = r.load_total;
  }
  if (status.best_peer_height) {
    status.lag = *status.best_peer_height > status.tip_height ? *status.best_peer_height - status.tip_height : 0;
  }
  return status;
}

std::string status_text(const NodeStatus& s, const std::string& address) {
  std::string out = fmt::format("node at {} \u00b7 {} \u00b7 genesis matches this build\n", address, s.network);
  out += fmt::format("  tip        {}\n", s.tip_height);
  if (s.best_peer_height) out += fmt::format("  best peer  {} ({} behind)\n", *s.best_peer_height, s.lag.value_or(0));
  if (s.peers) out += fmt::format("  peers      {}{}\n", *s.peers, *s.peers == 0 ? "  \u2014 mining alone risks a private fork" : "");
  if (s.loading && s.load_total) {
    out += fmt::format("  loading    still verifying its saved chain ({} of {} blocks)\n", s.load_done, *s.load_total);
  } else if (s.loading) {
    out += "  loading    still verifying its saved chain\n";
  }
  return out;
}

std::string status_json(const NodeStatus& s) {
  auto opt = [](const std::optional<uint64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json o;
  o["network"] = s.network;
  o["tip_height"] = s.tip_height;
  o["best_peer_height"] = opt(s.best_peer_height);
  o["peers"] = opt(s.peers);
  o["loading"] = s.loading;
  o["lag"] = opt(s.lag);
  return o.dump(2);
}

}  // namespace quintaros::tendwell
