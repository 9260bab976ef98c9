// Peer directory bootstrap: one HTTPS GET, at start, of a small JSON document naming the
// network's genesis and some listening nodes, whose acceptable addresses become learned
// peers (dialled by the peer book's rules and given up like any other learned peer,
// never pinned as configured targets).
//
//   {"genesis": "<hex>", "peers": ["1.2.3.4:17891", "[2a00::1]:17891", "node.example.org:17891"]}
//
// The request goes out directly, never through the proxy, and not at all under privacy
// lockdown. Only https addresses are asked, and a redirect may not leave https: the
// answer decides whom a new node dials first.
//
// Thread rules: the thread makes its request without any lock and takes the node-state
// lock once, for the additions.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node_inner.h"
#include "node/shutdown.h"
#include "node/workers.h"
#include "types/environment.h"
#include "types/log.h"
#include "types/network_id.h"

namespace quintaros::node::directory {

inline constexpr std::string_view kDefaultDirectory = "https://directory.quintaros.net/peers";
inline constexpr std::chrono::milliseconds kDeadline{8'000};
inline constexpr long kMaxRedirects = 5;

// One GET of a URL: the body of an answer with a status below 400, or a one-line text
// (transport, TLS, time-out, redirect or status failure).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual std::expected<std::string, std::string> get(const std::string& url) = 0;
};

struct HttpsOptions {
  std::chrono::milliseconds deadline = kDeadline;
  // A certificate authority file instead of the system's web roots: tests only.
  std::optional<std::string> test_ca_file;
};
// The libcurl client: https only (redirects too, at most 5), no proxy whatever the
// environment says, one deadline for the whole exchange.
std::unique_ptr<Fetcher> https_fetcher(HttpsOptions options = {});

// An event to log: what the thread or the start decided.
struct Note {
  types::LogLevel level;
  std::string message;
};

// Whether and whom to ask, from privacy lockdown, the setting and the network. The note,
// when present, is logged at start.
struct Decision {
  std::optional<std::string> url;
  std::optional<Note> note;
};
Decision decide(const std::optional<std::string>& setting, types::NetworkId network, bool lockdown);

// The addresses an answer offers: the body must be one JSON value (nesting at most
// 128); a non-empty text "genesis" must equal `genesis_hex` ignoring ASCII case
// ("directory genesis {} does not match ours"). Then the texts of "peers" that are dial
// targets fit for the directory, as given, without repeats, the first 128.
std::expected<std::vector<std::string>, std::string> addresses_from_answer(std::string_view body,
                                                                           std::string_view genesis_hex);

// The hook into the peer book: adds `addresses` as learned peers, skipping removed and
// known ones; the count added. Called with the node-state lock held.
size_t learn_peers(NodeInner& inner, const std::vector<std::string>& addresses);

// The thread body without its logging: asks, checks and learns. None when nothing is to
// be logged (shutdown, or nothing new).
std::optional<Note> bootstrap_once(const std::string& url, const std::string& genesis_hex, NodeState& node,
                                   const Shutdown& shutdown, Fetcher& fetcher);

// Decides (logging the note) and starts the thread through `workers`. A null fetcher
// means the libcurl one.
void spawn_directory_bootstrap(const std::optional<std::string>& setting, types::NetworkId network,
                               const types::Environment& env, std::string genesis_hex, NodeRef node,
                               std::shared_ptr<Shutdown> shutdown, const std::shared_ptr<Workers>& workers,
                               std::shared_ptr<Fetcher> fetcher = nullptr);

}  // namespace quintaros::node::directory
