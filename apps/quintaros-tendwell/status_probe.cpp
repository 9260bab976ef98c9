// status: one JSON-RPC "status" request over a fresh TCP connection, every step bounded
// by the time-out and the reply by 1 MiB.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <system_error>

#include "net/rpc_client.h"
#include "quintaros-tendwell/commands.h"
#include "rpc/node_results.h"
#include "storage/json_text.h"
#include "types/json_partial.h"
#include "types/json_any.h"
#include "types/json_writer.h"
#include "types/record.h"

namespace quintaros::tendwell_app {

// What `status --json` prints, in this order; the load's progress is left out.
constexpr auto describe(std::type_identity<NodeStatus>) {
  using S = NodeStatus;
  return types::record<S>("NodeStatus", types::field("network", &S::network),
                          types::field("tip_height", &S::tip_height),
                          types::field("best_peer_height", &S::best_peer_height), types::field("peers", &S::peers),
                          types::field("loading", &S::loading), types::field("lag", &S::lag));
}

namespace {

// The request is one line of JSON, with the newline inside the text. The id is constant because
// each connection carries a single request.
constexpr std::string_view kRequest = "{\"method\":\"status\",\"params\":{},\"id\":1}\n";
constexpr size_t kReplyLimit = 1'048'576;

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The system's words for a failure that carries its errno, else `fallback`'s.
std::string os_text(const net::NetError& e, int fallback) { return os_text(e.os_error != 0 ? e.os_error : fallback); }

}  // namespace

// Returns a status only if the node's genesis hash equals the one this build computes, so callers
// need not compare chains again. The steps run from local to remote: own genesis, address,
// time-out, call, reply. A mistake in the arguments is thus reported without opening a connection.
std::expected<NodeStatus, types::Error> probe_status(types::NetworkId network, const std::string& address, uint64_t timeout_secs) {
  auto pinned = pinned_genesis(network);
  if (!pinned) return std::unexpected(pinned.error());
  // The address's form is checked before the time-out, as a resolver would check it.
  const types::Error cannot(fmt::format("cannot resolve {}", address));
  const auto hp = net::split_host_port(address);
  if (!hp) return std::unexpected(types::Error("missing port in the address").context(cannot.message()));
  unsigned port = 0;
  const std::string& port_text = hp->port;
  // from_chars() takes no sign or leading space and stops at the first non-digit, so the end
  // pointer must reach the end of the text: "80x" stops early, "+80" fails at once, and a number
  // too large for unsigned sets ec. "65536" parses and is caught by the last test.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(types::Error("invalid port number").context(cannot.message()));
  }

  const std::string no_node = fmt::format("no node answering at {}. Is it running, and is --rpc-listen set to this address?", address);
  if (timeout_secs == 0) return std::unexpected(types::Error("a time-out of 0 seconds is invalid").context(no_node));
  // The cap of 86,400 seconds, one day, is tested before multiplying, so the product cannot
  // overflow: 5 gives 5000 ms, and anything above a day gives 86,400,000 ms.
  const std::chrono::milliseconds timeout(timeout_secs > 86'400 ? 86'400'000 : timeout_secs * 1000);

  // Past the limit the first bytes are read as the reply, and fail as JSON.
  net::RpcClientOptions options;
  // The limit applies to connecting, reading and writing separately, so the whole call can take
  // longer than timeout_secs.
  options.connect_timeout = options.read_timeout = options.write_timeout = timeout;
  options.reply_limit = kReplyLimit;
  const net::RpcClient client(options);
  std::string reply;
  if (auto got = client.call_into(address, kRequest, reply); !got && got.error().kind != net::RpcClientError::Kind::TooLong) {
    using K = net::RpcClientError::Kind;
    const net::NetError& cause = got.error().cause;
    // Address faults are reported as "cannot resolve", later ones as "no node answering", so the
    // operator knows whether to correct the address or look at the node. Read errors leave the
    // switch for the code after it.
    switch (got.error().kind) {
      case K::BadAddress:
      case K::NotLoopback:
      case K::Resolve: return std::unexpected(types::Error(cause.message).context(cannot.message()));
      case K::Connect: return std::unexpected(types::Error(os_text(cause, ETIMEDOUT)).context(no_node));
      case K::Setup: return std::unexpected(types::Error(os_text(cause, EINVAL)));
      case K::Write:
        return std::unexpected(types::Error(os_text(cause, EPIPE)).context(fmt::format("no node answering at {}: RPC write failed", address)));
      case K::Read:
      case K::TooLong: break;
    }
    // A socket whose receive time-out expires reports EAGAIN or EWOULDBLOCK, whose system text
    // says nothing of time; ETIMEDOUT gives the operator the real cause.
    const int err = cause.os_error == EAGAIN || cause.os_error == EWOULDBLOCK ? ETIMEDOUT : cause.os_error;
    return std::unexpected(types::Error(os_text(err)).context(fmt::format("no node answering at {}: RPC read failed", address)));
  }
  // Tested before parsing, so a connection closed without data is not reported as bad JSON.
  if (reply.empty()) {
    return std::unexpected(types::Error(fmt::format("no node answering at {}: RPC connection closed without a reply", address)));
  }

  const auto v = types::JsonAny::read(reply, storage::kJsonNestingLimit);
  if (!v) return std::unexpected(types::Error(v.error().message).context("the node's reply was not JSON"));
  // A reply may carry "error": null beside its result, so only a non-null member counts as a
  // refusal.
  if (const auto error = v->find("error"); error && !error->is_null()) {
    return std::unexpected(types::Error(fmt::format("node refused status: {}", error->dump())));
  }
  // No object, an empty one and one without "result" alike.
  const auto reply_result = v->find("result");
  if (!reply_result) return std::unexpected(types::Error("reply had no result"));
  // Members missing or of another type count as absent.
  using S = rpc::StatusResult;
  const auto result = types::read_partial<S>(*reply_result);
  const S& r = result.value;
  const std::string& genesis = r.genesis;
  if (genesis != *pinned) {
    std::string hint;
    // Runs only on a mismatch, since it computes the genesis of the other networks to see whether
    // one fits. If a testnet node answers a mainnet query, the hint names testnet and the option
    // to add; if none fits, it stays empty.
    for (const auto other : types::kAllNetworks) {
      if (auto g = pinned_genesis(other); other != network && g && *g == genesis) hint = fmt::format("; it is on {0}; add --network {0}", types::name(other));
    }
    return std::unexpected(types::Error(fmt::format("the node at {} is on a different chain: genesis {} where this build expects {}{}",
                                             address, short_text(genesis), short_text(*pinned), hint)));
  }
  NodeStatus status;
  status.network = std::string(types::name(network));
  const uint64_t blocks = r.blocks;
  // The block count includes genesis at height 0, so 101 blocks mean tip 100. A count of 0 is kept
  // at 0, because subtracting would wrap the unsigned value. tip_height is used only when the
  // count is absent.
  if (result.has(&S::blocks)) {
    status.tip_height = blocks == 0 ? 0 : blocks - 1;
  } else if (result.has(&S::tip_height)) {
    status.tip_height = r.tip_height;
  } else {
    return std::unexpected(types::Error("reply carried no height"));
  }
  // Left unset when the node did not send it, which leaves lag unset and the "best peer" line out
  // of the text.
  if (result.has(&S::best_peer_height)) status.best_peer_height = r.best_peer_height;
  // An older node listed its peers' addresses under "peers".
  if (result.has(&S::peers)) status.peers = r.peers;
  else if (auto listed = types::read_partial<rpc::PeersResult>(*reply_result, &rpc::PeersResult::peers);
           listed.has(&rpc::PeersResult::peers))
    status.peers = listed.value.peers.size();
  status.loading = r.loading;
  // With a total of 0 the progress stays unset, and status_text() prints the loading line without
  // counts.
  if (status.loading && r.load_total > 0) {
    status.load_done = blocks;
    status.load_total = r.load_total;
  }
  if (status.best_peer_height) {
    // A best peer at 120 and a tip at 100 give 20. A peer behind this node gives 0, since the
    // unsigned difference would wrap.
    status.lag = *status.best_peer_height > status.tip_height ? *status.best_peer_height - status.tip_height : 0;
  }
  return status;
}

// States that the genesis matches without testing it, so pass only a status that probe_status()
// returned.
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

std::string status_json(const NodeStatus& s) { return types::to_json_pretty(s); }

}  // namespace quintaros::tendwell_app
