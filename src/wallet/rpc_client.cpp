/*
 * Sends requests to the node through net::RpcClient and turns failures of transport, text and
 * reply into one RpcError type. A single call goes from `call` through `call_line` and
 * `call_line_into`, which opens a connection for it, and ends in `parse_reply`. A lasting
 * connection is opened once, written to directly and read through `LineReader`. Both paths check
 * UTF-8 before a line is handed on, so parsing starts from valid text.
 */
#include "wallet/rpc_client.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "types/utf8.h"
#include "wallet/text.h"

namespace quintaros::wallet {

namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The system's words for a failure.
RpcError system_error(const net::NetError& e) {
  // An `os_error` of 0 means there is no system code to translate, so the transport's own message
  // is used.
  return {RpcError::Kind::System, e.os_error != 0 ? system_text(e.os_error) : e.message};
}

// The address appears only in the Unreachable texts. Kinds that reach the end of the switch take
// the system's words for their cause.
RpcError to_rpc_error(const net::RpcClientError& e, const std::string& address) {
  using K = net::RpcClientError::Kind;
  auto unreachable = [&](const std::string& why) {
    return RpcError{RpcError::Kind::Unreachable, fmt::format("cannot reach quintarosd at {}: {}", address, why)};
  };
  switch (e.kind) {
    case K::BadAddress:
    case K::NotLoopback: return unreachable("invalid socket address");
    case K::Resolve: return unreachable(e.cause.message);
    case K::Connect: return unreachable(e.cause.os_error != 0 ? system_text(e.cause.os_error) : e.cause.message);
    case K::TooLong:
      return {RpcError::Kind::TooLong, fmt::format("node reply exceeds {} bytes", kMaxReplyBytes)};
    case K::Read:
      // A read time-out reads as one, not as the EAGAIN the socket gives.
      if (e.cause.os_error == EAGAIN) return {RpcError::Kind::System, system_text(ETIMEDOUT)};
      break;
    case K::Setup:
    case K::Write: break;
  }
  return system_error(e.cause);
}

RpcResult<void> check_utf8(const std::string& line) {
  if (!is_valid_utf8_fast(line)) return std::unexpected(RpcError{RpcError::Kind::NotUtf8, "node reply is not UTF-8"});
  return {};
}

net::RpcClient client_of(const RpcTimeouts& timeouts) {
  net::RpcClientOptions options;
  options.read_timeout = timeouts.receive;
  options.write_timeout = timeouts.send;
  return net::RpcClient(options);
}

}  // namespace

RpcResult<RpcConnection> RpcConnection::open(const std::string& address, RpcTimeouts timeouts) {
  auto conn = client_of(timeouts).connect(address);
  if (!conn) return std::unexpected(to_rpc_error(conn.error(), address));
  return RpcConnection(std::move(*conn));
}

RpcResult<void> RpcConnection::write_all(std::string_view text) {
  if (auto w = net::write_all(conn_.fd.get(), text); !w) return std::unexpected(system_error(w.error()));
  return {};
}

// Keeps three outcomes apart: an error, an empty optional at end of stream, and a line.
RpcResult<std::optional<std::string>> LineReader::read_rpc_line() {
  std::string line;
  auto got = read_rpc_line_into(line);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(line));
}

RpcResult<bool> LineReader::read_rpc_line_into(std::string& line) {
  auto got = conn_->read_line_into(line, kMaxReplyBytes);
  // The connection is already open, so no address is at hand; an empty one is passed.
  if (!got) return std::unexpected(to_rpc_error(got.error(), {}));
  if (!*got) return false;
  if (auto text = check_utf8(line); !text) return std::unexpected(text.error());
  return true;
}

// Unparsable text is a BadResponse, but a reply not marked as an object gives a default value and
// no error.
RpcResult<types::JsonAny> parse_reply(std::string_view line) {
  auto reply = rpc::read_reply(types::trim_white_space(line));
  if (!reply)
    return std::unexpected(RpcError{RpcError::Kind::BadResponse, fmt::format("bad response from node: {}", reply.error())});
  if (!reply->object) return types::JsonAny();
  // Only an "error" that yields a string counts as a refusal. With any other, such as null, the
  // "result" is returned.
  if (const auto text = reply->error ? reply->error->as_string() : std::nullopt)
    return std::unexpected(RpcError{RpcError::Kind::NodeError, fmt::format("node error: {}", *text)});
  return reply->result.value_or(types::JsonAny());
}

RpcResult<void> NodeClient::call_line_into(std::string_view method, const types::JsonAny& params,
                                           std::string& line) const {
  auto got = client_of(timeouts_).call_into(address_, request_line(method, params, *env_), line);
  if (!got) return std::unexpected(to_rpc_error(got.error(), address_));
  // This has to come before the UTF-8 check, which an empty line would pass, leaving the caller
  // with a success and no reply.
  if (line.empty()) return std::unexpected(RpcError{RpcError::Kind::Closed, "node closed the connection without answering"});
  return check_utf8(line);
}

RpcResult<std::string> NodeClient::call_line(std::string_view method, const types::JsonAny& params) const {
  std::string line;
  if (auto got = call_line_into(method, params, line); !got) return std::unexpected(got.error());
  return line;
}

RpcResult<types::JsonAny> NodeClient::call(std::string_view method, const types::JsonAny& params) const {
  auto line = call_line(method, params);
  if (!line) return std::unexpected(line.error());
  return parse_reply(*line);
}

}  // namespace quintaros::wallet
