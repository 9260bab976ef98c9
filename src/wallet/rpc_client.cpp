#include "wallet/rpc_client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "types/utf8.h"
#include "wallet/text.h"

namespace quintaros::wallet {

namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

RpcError system_error(int err) { return {RpcError::Kind::System, system_text(err)}; }

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// "host:port", "[v6]:port".
bool split_address(const std::string& address, std::string& host, std::string& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

RpcResult<RpcConnection> RpcConnection::open(const std::string& address, RpcTimeouts timeouts) {
  auto unreachable = [&](const std::string& why) {
    return std::unexpected(RpcError{RpcError::Kind::Unreachable, fmt::format("cannot reach quintarosd at {}: {}", address, why)});
  };
  std::string host, port;
  if (!split_address(address, host, port)) return unreachable("invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return unreachable(::gai_strerror(rc));
  int last_err = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc;
    do rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return unreachable(system_text(last_err));
  RpcConnection conn(fd);
  if (timeouts.receive.count() > 0) {
    const timeval tv = to_timeval(timeouts.receive);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(system_error(errno));
  }
  const timeval tv = to_timeval(timeouts.send);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(system_error(errno));
  return conn;
}

RpcConnection& RpcConnection::operator=(RpcConnection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RpcConnection::~RpcConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RpcResult<void> RpcConnection::write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

RpcResult<std::optional<std::string>> LineReader::read_rpc_line() {
  std::string line;
  auto got = read_rpc_line_into(line);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(line));
}

RpcResult<bool> LineReader::read_rpc_line_into(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == len_) {
      ssize_t n;
      do n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(system_error(errno == EAGAIN ? ETIMEDOUT : errno));
      if (n == 0) break;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    // Never hold more than one byte past the limit.
    const size_t room = kMaxReplyBytes + 1 - line.size();
    line.append(start, std::min(take, room));
    pos_ += take;
    if (line.size() > kMaxReplyBytes)
      return std::unexpected(RpcError{RpcError::Kind::TooLong, fmt::format("node reply exceeds {} bytes", kMaxReplyBytes)});
    if (nl) break;
  }
  if (line.empty()) return false;
  if (!is_valid_utf8_fast(line)) return std::unexpected(RpcError{RpcError::Kind::NotUtf8, "node reply is not UTF-8"});
  return true;
}

nlohmann::json with_rpc_auth(nlohmann::json request, const types::Environment& env) {
  const auto token = env.text("QR_RPC_TOKEN");
  if (token && !token->empty()) request["auth"] = *token;
  return request;
}

std::string request_line(std::string_view method, nlohmann::json params, const types::Environment& env) {
  nlohmann::json req = nlohmann::json::object();
  req["id"] = 1;
  req["method"] = std::string(method);
  req["params"] = std::move(params);
  return with_rpc_auth(std::move(req), env).dump() + "\n";
}

RpcResult<nlohmann::json> parse_reply(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RpcError{RpcError::Kind::BadResponse, fmt::format("bad response from node: {}", e.what())});
  }
  if (!reply.is_object()) return nlohmann::json(nullptr);
  if (auto it = reply.find("error"); it != reply.end() && it->is_string())
    return std::unexpected(RpcError{RpcError::Kind::NodeError, fmt::format("node error: {}", it->get<std::string>())});
  if (auto it = reply.find("result"); it != reply.end()) return *it;
  return nlohmann::json(nullptr);
}

RpcResult<void> NodeClient::call_line_into(std::string_view method, nlohmann::json params, std::string& line) const {
  auto conn = RpcConnection::open(address_, timeouts_);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = conn->write_all(request_line(method, std::move(params), *env_)); !w) return std::unexpected(w.error());
  LineReader reader(conn->fd());
  auto got = reader.read_rpc_line_into(line);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(RpcError{RpcError::Kind::Closed, "node closed the connection without answering"});
  return {};
}

RpcResult<std::string> NodeClient::call_line(std::string_view method, nlohmann::json params) const {
  std::string line;
  if (auto got = call_line_into(method, std::move(params), line); !got) return std::unexpected(got.error());
  return line;
}

RpcResult<nlohmann::json> NodeClient::call(std::string_view method, nlohmann::json params) const {
  auto line = call_line(method, std::move(params));
  if (!line) return std::unexpected(line.error());
  return parse_reply(*line);
}

}  // namespace quintaros::wallet
