/*
 * Asks an HTTPS directory once for peer addresses and adds them to learned_peers, where the
 * outbound supervisor finds some of its dial targets. spawn_directory_bootstrap settles the URL
 * through decide() and starts one worker; there bootstrap_once fetches the answer, has
 * addresses_from_answer check and filter it, and takes the node lock only to store the result.
 * decide() and bootstrap_once hand back their log line as a Note instead of writing it, and the
 * spawning function and its worker do the logging.
 */
#include "node/limits.h"
#include "node/peers/peer_directory.h"

#include <set>

#include <fmt/format.h>

#include "node/log_targets.h"
#include "node/peers/privacy.h"
#include "p2p/addr_filter.h"
#include "p2p/socks.h"
#include "types/json_any.h"
#include "types/json_partial.h"

namespace quintaros::node::directory {

namespace {

// Bounds how deep an answer from the network may nest; the parser reports TooDeep beyond it.
constexpr size_t kMaxNesting = 128;

// The range from tab to carriage return also covers newline, vertical tab and form feed. Plain
// comparisons do not depend on the locale and accept negative char values.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The answer's members that are read; "peers" is looked at element by element.
struct Answer {
  std::string genesis;
};

constexpr auto describe(std::type_identity<Answer>) {
  return types::record<Answer>("Answer", types::field("genesis", &Answer::genesis));
}

}  // namespace

// Lockdown wins over everything, an explicit URL included. A result without a URL means that no
// directory is asked, with a note where the operator should hear why.
Decision decide(const std::optional<std::string>& setting, types::NetworkId network, bool lockdown) {
  if (lockdown) return {std::nullopt, Note{types::LogLevel::Warn, "privacy lockdown: direct HTTPS peer directory disabled"}};
  const std::string url = setting ? trim(*setting) : std::string();
  // Compared as written: "OFF" is not among them and falls through to the https check, which
  // refuses it with a warning.
  if (url == "off" || url == "none" || url == "false") return {};
  // Unset and blank settings are alike: mainnet gets the default directory, other networks none.
  if (url.empty()) {
    if (network != types::NetworkId::Mainnet) return {};
    return {std::string(kDefaultDirectory), std::nullopt};
  }
  if (url.size() < 8 || !iequals(std::string_view(url).substr(0, 8), "https://"))
    return {std::nullopt,
            Note{types::LogLevel::Warn, fmt::format("peer directory {} refused: only https:// addresses are asked", url)}};
  return {url, std::nullopt};
}

// Broken JSON, too deep nesting or a foreign genesis is an error. An answer that is no object or
// has no "peers" array is merely an empty list.
std::expected<std::vector<std::string>, std::string> addresses_from_answer(std::string_view body,
                                                                           std::string_view genesis_hex) {
  const auto value = types::JsonAny::read(body, kMaxNesting);
  if (!value) {
    if (value.error().kind == types::JsonAnyError::Kind::TooDeep) {
      return std::unexpected(std::string("recursion limit exceeded"));
    }
    return std::unexpected(std::string("the answer is not JSON"));
  }
  std::vector<std::string> out;
  if (!value->is_object()) return out;
  // The genesis is optional: a missing or empty one is let through, and only one that differs from
  // ours refuses the whole answer. Case is ignored, since hex may be written either way.
  if (const auto answer = types::read_partial<Answer>(*value); answer.has(&Answer::genesis)) {
    const auto& text = answer.value.genesis;
    if (!text.empty() && !iequals(text, genesis_hex))
      return std::unexpected(fmt::format("directory genesis {} does not match ours", text));
  }
  const auto peers = value->find("peers");
  if (!peers || !peers->is_array()) return out;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < peers->size(); ++i) {
    if (out.size() >= kPeerListLimit) break;  // taken from one answer
    // An element that is not text, or not an address fit to dial and publish, is skipped alone and
    // does not cost the rest of the list.
    const auto text = peers->element(i).as_string();
    if (!text) continue;
    if (!p2p::socks::looks_like_dial_target(*text) || !p2p::is_directory_addr(*text)) continue;
    if (seen.insert(*text).second) out.push_back(*text);
  }
  return out;
}

// The caller holds the node lock. Removed addresses are passed over, so a directory cannot bring
// back a peer dropped as incompatible, and the count covers only addresses that were new.
size_t learn_peers(NodeInner& inner, const std::vector<std::string>& addresses) {
  size_t added = 0;
  for (const auto& a : addresses) {
    if (inner.removed_peers.contains(a)) continue;
    if (inner.learned_peers.insert(a).second) ++added;
  }
  return added;
}

// Returns the line to log, or nothing when shutdown came in between or no address was new.
std::optional<Note> bootstrap_once(const std::string& url, const std::string& genesis_hex, NodeState& node,
                                   const Shutdown& shutdown, Fetcher& fetcher) {
  if (shutdown.requested()) return std::nullopt;
  auto body = fetcher.get(url);
  std::expected<std::vector<std::string>, std::string> found =
      body ? addresses_from_answer(*body, genesis_hex) : std::unexpected(std::move(body.error()));
  if (!found) {
    // A fetch that fails while the node is stopping is not worth a log line.
    if (shutdown.requested()) return std::nullopt;
    return Note{types::LogLevel::Info, fmt::format("directory {}: {}", url, found.error())};
  }
  if (found->empty()) return Note{types::LogLevel::Debug, fmt::format("directory {}: empty", url)};
  if (shutdown.requested()) return std::nullopt;
  NodeLock lock(node);
  // Asked once more because waiting for the lock may have taken a while; no peers are added once
  // shutdown is requested.
  if (shutdown.requested()) return std::nullopt;
  const size_t added = learn_peers(node.inner, *found);
  if (added == 0) return std::nullopt;
  return Note{types::LogLevel::Info, fmt::format("directory {}: {} listening node(s) to dial", url, added)};
}

void spawn_directory_bootstrap(const std::optional<std::string>& setting, types::NetworkId network,
                               const types::Environment& env, std::string genesis_hex, NodeRef node,
                               std::shared_ptr<Shutdown> shutdown, const std::shared_ptr<Workers>& workers,
                               std::shared_ptr<Fetcher> fetcher) {
  Decision d = decide(setting, network, privacy_lockdown_enabled(env));
  if (d.note) types::log_event(d.note->level, kRuntimeTarget, d.note->message);
  if (!d.url) return;
  // A null fetcher stands for the HTTPS one, which is made only once there is a URL to ask.
  if (!fetcher) fetcher = https_fetcher();
  // The closure owns all it uses, so the worker does not depend on the caller's arguments; `env`
  // is read only before this point.
  workers->spawn([url = std::move(*d.url), genesis_hex = std::move(genesis_hex), node = std::move(node),
                  shutdown = std::move(shutdown), fetcher = std::move(fetcher)] {
    if (auto note = bootstrap_once(url, genesis_hex, *node, *shutdown, *fetcher))
      types::log_event(note->level, kRuntimeTarget, note->message);
  });
}

}  // namespace quintaros::node::directory
