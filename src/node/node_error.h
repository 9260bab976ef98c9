// Errors of the node runtime. The kind says what the caller does next; the message is
// the one line the daemon prints. A storage or chain failure keeps its own error.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "consensus/consensus_error.h"
#include "storage/storage_error.h"

namespace quintaros::node {

struct NodeError {
  enum class Kind {
    ShutdownRequested,  // the node is stopping: give the operation up
    Io,                 // the system refused a socket or file operation
    Config,             // the configuration cannot run: fix the options
    Chain,              // the chain could not be opened, pruned or saved
    WorkerPanicked,     // a node thread ended abnormally
    TimedOut,           // threads still ran at the shutdown deadline
  };
  Kind kind = Kind::Io;
  std::string message;
  std::optional<storage::StorageError> storage;      // the store's error, for Chain
  std::optional<consensus::ConsensusError> consensus;  // the chain's own refusal, for Chain

  static NodeError shutdown_requested() { return {Kind::ShutdownRequested, "node shutdown requested", {}, {}}; }
  static NodeError io(std::error_code ec) { return {Kind::Io, ec.message(), {}, {}}; }
  static NodeError config(std::string message) { return {Kind::Config, std::move(message), {}, {}}; }
  static NodeError chain(std::string message) { return {Kind::Chain, std::move(message), {}, {}}; }
  static NodeError from_storage(storage::StorageError e) {
    std::string text = e.message;
    return {Kind::Chain, std::move(text), std::move(e), {}};
  }
  static NodeError from_consensus(consensus::ConsensusError e) {
    std::string text = e.to_string();
    return {Kind::Chain, std::move(text), {}, std::move(e)};
  }
  static NodeError worker_panicked() { return {Kind::WorkerPanicked, "node worker panicked during shutdown", {}, {}}; }
  static NodeError timed_out(size_t outstanding) {
    return {Kind::TimedOut, fmt::format("node shutdown timed out with {} workers running", outstanding), {}, {}};
  }

  std::string to_string() const { return message; }
  bool operator==(const NodeError&) const = default;
};

// Texts that several files share.
namespace msg {
inline constexpr std::string_view kPrunedMobile =
    "a pruned node cannot serve the light API \u2014 phones scan from genesis and the bodies are gone. Run an "
    "archive node for --mobile-listen (seeds stay full)";
inline constexpr std::string_view kProxyFormat = "proxy must be host:port (Tor default is 127.0.0.1:9050)";
// A configured listener whose address cannot be bound: `what` is "RPC", "P2P" or
// "light-client gateway", `option` the option that sets the address.
inline std::string listen_failure(std::string_view what, std::string_view address, std::string_view cause,
                                  std::string_view option) {
  return fmt::format("cannot listen for {} on {}: {}. Stop the program that holds it, or choose another address with {}",
                     what, address, cause, option);
}
}  // namespace msg

}  // namespace quintaros::node

template <>
struct fmt::formatter<quintaros::node::NodeError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::node::NodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
