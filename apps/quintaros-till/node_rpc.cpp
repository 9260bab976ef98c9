/*
 * Sends one request to the node and turns its reply line into a JSON result or a page of blocks.
 * rpc_line does the transport and the UTF-8 check, reply_result takes the envelope apart, and rpc
 * is the two in sequence. rpc_page shares rpc_line but first tries to read the blocks directly
 * from the text, falling back to reply_result and read_page. Socket, envelope and parsing failures
 * alike come back as types::Error.
 */
#include "quintaros-till/node_rpc.h"

#include <fmt/format.h>

#include <cerrno>

#include "net/rpc_client.h"
#include "quintaros-till/private_file.h"
#include "rpc/chain_results.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/record.h"
#include "types/utf8.h"

namespace quintaros::till_app {

namespace {

std::unexpected<types::Error> fail(std::string_view text) { return std::unexpected(types::Error(std::string(text))); }
std::unexpected<types::Error> fail_errno(int err) { return std::unexpected(system_error(err)); }

// An operating system error number wins over the message carried with it; 0 means there is no
// number to show.
std::unexpected<types::Error> fail_net(const net::NetError& e) {
  return e.os_error != 0 ? fail_errno(e.os_error) : fail(e.message);
}

// The deepest nesting of arrays and objects, strings skipped.
size_t nesting_depth(std::string_view text) {
  // Counts brackets without checking that they match, since the parser judges validity later.
  // [{"a":"]"}] gives 2: the bracket inside the string is ignored, and a quote after a backslash
  // does not end the string.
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
    // A closing bracket at depth 0 is passed over, because the unsigned count would wrap.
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

std::expected<SocketAddress, types::Error> parse_loopback_address(std::string_view text) {
  auto a = net::parse_loopback_addr(text);
  if (a) return *a;
  return fail(a.error().kind == net::RpcClientError::Kind::NotLoopback ? msg::kNotLoopback : msg::kBadAddress);
}

std::expected<std::string, types::Error> rpc_line(std::string_view address, std::string_view method,
                                           const types::JsonAny& params, const types::Environment& env,
                                           RpcLimits limits) {
  // Parsed here only to give a clear error before the client runs; the parsed address is dropped
  // and call_into gets the original text.
  auto to = parse_loopback_address(address);
  if (!to)
    return std::unexpected(std::move(to.error())
                               .context(fmt::format("--rpc {}: give the node's RPC address as a loopback IP and port, "
                                                    "for example 127.0.0.1:17883 (a host name is not looked up)",
                                                    address)));
  net::RpcClientOptions options;
  options.loopback_only = true;
  options.connect_timeout = limits.connect;
  options.read_timeout = options.write_timeout = limits.io;
  options.reply_limit = kMaxReplyLine;
  const net::RpcClient client(options);
  std::string line;
  if (auto got = client.call_into(address, request_line(method, params, env), line); !got) {
    using K = net::RpcClientError::Kind;
    // Past the limit the reply is refused, but a reply that is no text says so first.
    if (got.error().kind != K::TooLong) return fail_net(got.error().cause);
    if (!types::is_valid_utf8(line)) return fail(msg::kNotUtf8);
    return fail(msg::kReplyTooLarge);
  }
  if (!types::is_valid_utf8(line)) return fail(msg::kNotUtf8);
  return line;
}

std::expected<types::JsonAny, types::Error> reply_result(std::string_view line) {
  // The scan runs over the raw text before read_reply parses it: depth 128 is accepted and 129 is
  // refused.
  if (nesting_depth(line) > kMaxJsonDepth) return fail("recursion limit exceeded");
  auto reply = rpc::read_reply(line);
  if (!reply) return fail(reply.error());
  // An error member that is null counts as no error. Any other error wins over a result in the
  // same reply, and a reply that is no object or has neither member ends as a missing result.
  if (reply->object) {
    if (reply->error && !reply->error->is_null()) return fail(msg::kNodeRefused);
    if (reply->result) return std::move(*reply->result);
  }
  return fail(msg::kMissingResult);
}

std::expected<types::JsonAny, types::Error> rpc(std::string_view address, std::string_view method,
                                         const types::JsonAny& params, const types::Environment& env,
                                         RpcLimits limits) {
  auto line = rpc_line(address, method, params, env, limits);
  if (!line) return std::unexpected(line.error());
  return reply_result(*line);
}

std::expected<std::vector<consensus::Block>, types::Error> rpc_page(std::string_view address, uint64_t from, uint64_t limit,
                                                             const types::Environment& env, RpcLimits limits) {
  // The number of blocks in the reply is not compared with limit here; replay checks the page size
  // and the heights itself.
  auto line = rpc_line(address, "get_blocks", types::JsonAny::object({{"from", from}, {"limit", limit}}), env, limits);
  if (!line) return std::unexpected(line.error());
  // A reply in its usual shape is read by the record reader without an intermediate
  // value; anything else (an error that is no text, a key twice, deeper nesting) fails
  // this reading and takes the general path.
  if (auto fast = types::from_json<rpc::PageReply>(*line)) {
    if (fast->error) return fail(msg::kNodeRefused);
    // A fast reading with neither error nor result falls through, and reply_result then decides
    // the answer.
    if (fast->result) return std::move(*fast->result);
  }
  auto result = reply_result(*line);
  if (!result) return std::unexpected(result.error());
  return read_page(*result);
}

std::expected<std::vector<consensus::Block>, types::Error> read_page(const types::JsonAny& value) {
  auto blocks = types::from_json_any<rpc::BlocksPage>(value);
  if (!blocks) return std::unexpected(types::Error(blocks.error().to_string()));
  return std::move(*blocks);
}

}  // namespace quintaros::till_app
