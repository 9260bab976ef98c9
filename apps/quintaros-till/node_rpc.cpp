#include "quintaros-till/node_rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "quintaros-till/private_file.h"
#include "rpc/chain_results.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/record.h"
#include "types/utf8.h"

namespace quintaros::till {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> fail(std::string_view text) { return std::unexpected(Error(std::string(text))); }
std::unexpected<Error> fail_errno(int err) { return std::unexpected(system_error(err)); }

// A decimal port: one to five digits, at most 65535.
bool parse_port(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::expected<void, Error> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_errno(errno);
  if (::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0) return fail_errno(errno);
  return {};
}

std::expected<void, Error> connect_within(int fd, const SocketAddress& to, std::chrono::milliseconds limit) {
  if (auto r = set_blocking(fd, false); !r) return r;
  const bool at_once = ::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) == 0;
  if (!at_once && errno != EINPROGRESS) return fail_errno(errno);
  if (auto r = set_blocking(fd, true); !r) return r;
  if (at_once) return {};
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(msg::kConnectTimeout);
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) continue;  // the deadline is looked at again above
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLOUT) != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail_errno(errno);
      if (err != 0) return fail_errno(err);
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return fail_errno(ECONNREFUSED);
      return {};
    }
  }
}

std::expected<void, Error> set_timeouts(int fd, std::chrono::milliseconds io) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(io.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((io.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_errno(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_errno(errno);
  return {};
}

std::expected<void, Error> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL: a node that has closed gives EPIPE, not SIGPIPE.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Up to the first line feed (kept) or the end of the stream, never more than one byte
// past the line limit.
std::expected<std::string, Error> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    const size_t room = kMaxReplyLine + 1 - line.size();
    if (room == 0) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, room), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      break;
    }
    line.append(got);
  }
  if (!is_valid_utf8(line)) return fail(msg::kNotUtf8);
  return line;
}

// The deepest nesting of arrays and objects, strings skipped.
size_t nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return deepest;
}

}  // namespace

std::expected<SocketAddress, Error> parse_loopback_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(msg::kBadAddress);
    std::string host(text.substr(1, close - 1));
    uint32_t scope = 0;
    if (const size_t pct = host.find('%'); pct != std::string::npos) {
      const std::string_view digits = std::string_view(host).substr(pct + 1);
      if (digits.empty() || digits.size() > 10) return fail(msg::kBadAddress);
      uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return fail(msg::kBadAddress);
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (v > UINT32_MAX) return fail(msg::kBadAddress);
      scope = static_cast<uint32_t>(v);
      host.resize(pct);
    }
    uint16_t port = 0;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1 || !parse_port(text.substr(close + 2), port))
      return fail(msg::kBadAddress);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    // Exactly ::1; a mapped 127.x address is not the local IPv6 host.
    if (!IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return fail(msg::kNotLoopback);
    return out;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(msg::kBadAddress);
  const std::string host(text.substr(0, colon));
  uint16_t port = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1 ||
      !parse_port(text.substr(colon + 1), port))
    return fail(msg::kBadAddress);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  out.length = sizeof(sockaddr_in);
  if ((ntohl(a4->sin_addr.s_addr) >> 24) != 127) return fail(msg::kNotLoopback);
  return out;
}

std::string request_line(std::string_view method, nlohmann::json params, const types::Environment& env) {
  // nlohmann's objects keep their members in name order: auth, id, method, params.
  nlohmann::json request = {{"method", std::string(method)}, {"params", std::move(params)}, {"id", 1}};
  if (auto token = env.text("QR_RPC_TOKEN"); token && !token->empty()) request["auth"] = *token;
  return request.dump() + "\n";
}

std::expected<nlohmann::json, Error> parse_json_line(std::string_view line) {
  if (nesting_depth(line) > kMaxJsonDepth) return fail("recursion limit exceeded");
  try {
    return nlohmann::json::parse(line.begin(), line.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::expected<std::string, Error> rpc_line(std::string_view address, std::string_view method, nlohmann::json params,
                                           const types::Environment& env, RpcLimits limits) {
  auto to = parse_loopback_address(address);
  if (!to)
    return std::unexpected(std::move(to.error())
                               .context(fmt::format("--rpc {}: give the node's RPC address as a loopback IP and port, "
                                                    "for example 127.0.0.1:17883 (a host name is not looked up)",
                                                    address)));
  Socket socket(::socket(to->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return fail_errno(errno);
  if (auto r = connect_within(socket.fd(), *to, limits.connect); !r) return std::unexpected(r.error());
  if (auto r = set_timeouts(socket.fd(), limits.io); !r) return std::unexpected(r.error());
  if (auto r = write_all(socket.fd(), request_line(method, std::move(params), env)); !r)
    return std::unexpected(r.error());
  auto line = read_line(socket.fd());
  socket.close();
  if (!line) return std::unexpected(line.error());
  if (line->size() > kMaxReplyLine) return fail(msg::kReplyTooLarge);
  return line;
}

std::expected<nlohmann::json, Error> reply_result(std::string_view line) {
  auto reply = parse_json_line(line);
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object()) {
    nlohmann::json& object = *reply;
    if (object.contains("error") && !object.at("error").is_null()) return fail(msg::kNodeRefused);
    if (object.contains("result")) return std::move(object.at("result"));
  }
  return fail(msg::kMissingResult);
}

std::expected<nlohmann::json, Error> rpc(std::string_view address, std::string_view method, nlohmann::json params,
                                         const types::Environment& env, RpcLimits limits) {
  auto line = rpc_line(address, method, std::move(params), env, limits);
  if (!line) return std::unexpected(line.error());
  return reply_result(*line);
}

std::expected<std::vector<consensus::Block>, Error> rpc_page(std::string_view address, uint64_t from, uint64_t limit,
                                                             const types::Environment& env, RpcLimits limits) {
  auto line = rpc_line(address, "get_blocks", nlohmann::json{{"from", from}, {"limit", limit}}, env, limits);
  if (!line) return std::unexpected(line.error());
  // A reply in its usual shape is read by the record reader without an intermediate
  // value; anything else (an error that is no text, a key twice, deeper nesting) fails
  // this reading and takes the general path.
  if (auto fast = types::from_json<rpc::PageReply>(*line)) {
    if (fast->error) return fail(msg::kNodeRefused);
    if (fast->result) return std::move(*fast->result);
  }
  auto result = reply_result(*line);
  if (!result) return std::unexpected(result.error());
  return read_page(*result);
}

std::expected<std::vector<consensus::Block>, Error> read_page(const nlohmann::json& value) {
  auto blocks = types::from_json_value<rpc::BlocksPage>(value);
  if (!blocks) return std::unexpected(Error(blocks.error().to_string()));
  return std::move(*blocks);
}

}  // namespace quintaros::till
