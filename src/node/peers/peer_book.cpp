// The peer book of NodeInner and the known-peer file "peers.json".
#include <algorithm>
#include <set>

#include "node/limits.h"
#include "node/log_targets.h"
#include "node/node_inner.h"
#include "p2p/addr_filter.h"
#include "storage/file_ops.h"
#include "types/json_any.h"
#include "types/json_value.h"
#include "types/json_string.h"
#include "types/json_writer.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

constexpr std::string_view kPeersFile = "peers.json";
constexpr size_t kMaxPublishable = 32;
constexpr size_t kMaxReachable = 1'024;
constexpr size_t kMaxProbeTimes = 4'096;
// In seconds, like the freshness ages applied to the same times: 12 hours since the address was
// last seen reachable.
constexpr uint64_t kProbeReachableSkip = 43'200;
// In seconds: 6 hours between two probes of one address.
constexpr uint64_t kProbeRepeat = 21'600;

// A time ahead of `now` has age 0: now 100 and then 160 give 0, where plain unsigned subtraction
// would wrap to a huge age and expire the entry.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// seeds() returns a reference, so the empty list needs a lifetime beyond the call.
const std::vector<std::string> kNoSeeds;

}  // namespace

const std::vector<std::string>& NodeInner::seeds() const {
  return network == types::NetworkId::Mainnet ? mainnet_seeds() : kNoSeeds;
}

// Goes into both sets because they have different readers: peer_file_text() saves the confirmed
// ones, dialable_peers() lists the learned ones. A removed address stays out, even if its
// handshake finishes after the removal.
void NodeInner::mark_confirmed(const std::string& addr) {
  if (removed_peers.contains(addr)) return;
  confirmed_peers.insert(addr);
  learned_peers.insert(addr);
}

void NodeInner::note_reachable(const std::string& addr, uint64_t t) {
  if (!p2p::is_directory_addr(addr)) return;
  if (auto it = reachable.find(addr); it != reachable.end()) {
    it->second = t;
    return;
  }
  // A known address is refreshed above even when the table is full. A new one first triggers a
  // sweep of entries past their freshness; if all 1,024 are still fresh, the newcomer is dropped
  // rather than a fresh entry.
  if (reachable.size() >= kMaxReachable) {
    std::erase_if(reachable, [&](const auto& e) { return age(t, e.second) >= ages.reachable_fresh_seconds; });
    if (reachable.size() >= kMaxReachable) return;
  }
  reachable.emplace(addr, t);
}

// The caller holds the node lock. Seeds come from a fixed list that cannot be erased from, so for
// them the entry in removed_peers is what stops further dials.
void NodeInner::forget_incompatible(const std::string& addr) {
  learned_peers.erase(addr);
  confirmed_peers.erase(addr);
  std::erase(configured_peers, addr);
  // Refused for the rest of the run: neither dialled, learned nor accepted again.
  removed_peers.insert(addr);
  // A session's key may be the bare address or carry its direction, so all three forms are tried;
  // dial workers register under "out:".
  sessions->remove(addr);
  sessions->remove("out:" + addr);
  sessions->remove("in:" + addr);
  types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("dropped {}: incompatible genesis", addr));
}

// The set merges addresses known from several sources and leaves them in text order.
std::vector<std::string> NodeInner::dialable_peers() const {
  std::set<std::string> all;
  for (const auto& a : seeds()) all.insert(a);
  all.insert(configured_peers.begin(), configured_peers.end());
  all.insert(learned_peers.begin(), learned_peers.end());
  std::vector<std::string> out;
  for (const auto& a : all)
    if (!removed_peers.contains(a)) out.push_back(a);
  // While a peer claims a higher chain than ours, seeds and archive peers move to the front. This
  // must come before the cut to kPeerListLimit, which would otherwise drop some of them by text
  // order alone.
  if (tip_height_or_zero() < best_peer_height) {
    const auto& s = seeds();
    std::stable_partition(out.begin(), out.end(), [&](const std::string& a) {
      return archive_peers.contains(a) || std::find(s.begin(), s.end(), a) != s.end();
    });
  }
  if (out.size() > kPeerListLimit) out.resize(kPeerListLimit);
  return out;
}

// True means the caller may probe now, and the time is already noted: whatever the probe brings,
// the same address is refused for the next 6 hours. Looking and noting must happen under one hold
// of the node lock, or two callers could both claim it.
bool NodeInner::claim_probe(const std::string& addr, uint64_t t) {
  if (!p2p::is_directory_addr(addr)) return false;
  if (removed_peers.contains(addr)) return false;
  if (auto it = reachable.find(addr); it != reachable.end() && age(t, it->second) < kProbeReachableSkip) return false;
  if (auto it = probe_times.find(addr); it != probe_times.end() && age(t, it->second) < kProbeRepeat) return false;
  // Makes room by dropping claims that have run out. If all 4,096 are younger than 6 hours, no new
  // address is probed until some expire.
  if (probe_times.size() >= kMaxProbeTimes) {
    std::erase_if(probe_times, [&](const auto& e) { return age(t, e.second) >= kProbeRepeat; });
    if (probe_times.size() >= kMaxProbeTimes) return false;
  }
  probe_times[addr] = t;
  return true;
}

// Learned peers that were never confirmed are left out, so hearsay does not outlive the run.
// Invalid UTF-8 is replaced because the text has to be valid JSON. Past the limit, the last
// addresses in text order are lost.
std::string NodeInner::peer_file_text() const {
  std::set<std::string> all;
  for (const auto& a : seeds()) all.insert(a);
  all.insert(configured_peers.begin(), configured_peers.end());
  all.insert(confirmed_peers.begin(), confirmed_peers.end());
  std::vector<std::string> list;
  for (const auto& addr : all) {
    if (list.size() == kPeerListLimit) break;
    list.push_back(types::replace_invalid_utf8(addr));
  }
  return types::to_json_pretty(list);
}

void NodeInner::persist_peers(const std::filesystem::path& dir) const { write_peer_file(store.env(), dir, peer_file_text()); }

void write_peer_file(storage::Env& files, const std::filesystem::path& dir, const std::string& text) {
  // Only renamed: the peer list is advisory and rebuilt from the network.
  (void)storage::atomic_replace(files, dir / kPeersFile, quintaros::types::as_bytes(text), storage::Durability::Renamed);
}

// Prunes while it counts, which is why it is not const. An agent stays if it was seen recently or
// if a session to its address is live, however old its last sighting; an agent with no sighting
// counts as stale.
std::map<std::string, uint64_t> NodeInner::recent_peer_versions(uint64_t t) {
  std::set<std::string> live;
  for (const auto& [key, dial] : session_dial_addrs) live.insert(dial);
  for (auto it = peer_agents.begin(); it != peer_agents.end();) {
    auto seen = peer_agent_seen.find(it->first);
    const bool stale = seen == peer_agent_seen.end() || age(t, seen->second) >= ages.agent_recent_seconds;
    if (stale && !live.contains(it->first)) {
      it = peer_agents.erase(it);
    } else {
      ++it;
    }
  }
  // Runs after the agents are pruned, so that no sighting is left without its agent and the two
  // maps shrink together.
  std::erase_if(peer_agent_seen, [&](const auto& e) { return !peer_agents.contains(e.first); });
  std::map<std::string, uint64_t> counts;
  for (const auto& [addr, agent] : peer_agents) ++counts[agent];
  return counts;
}

std::vector<std::string> NodeInner::fresh_reachable(uint64_t t) const {
  std::vector<std::string> out;
  for (const auto& [addr, when] : reachable)
    if (age(t, when) < ages.reachable_fresh_seconds) out.push_back(addr);
  return out;
}

std::vector<std::string> NodeInner::publishable_peers() const {
  std::vector<std::string> out;
  std::set<std::string> taken;
  auto take = [&](const std::string& a) {
    if (out.size() < kMaxPublishable && p2p::is_directory_addr(a) && taken.insert(a).second) out.push_back(a);
  };
  // Seeds go first, so that many reachable peers cannot crowd them out of the 32 places.
  for (const auto& a : seeds()) take(a);
  for (const auto& a : fresh_reachable(now())) take(a);
  return out;
}

// A file that is absent, unreadable or not JSON gives an empty list, so a damaged file does not
// stop the caller.
std::vector<std::string> load_known_peers(storage::Env& files, const std::filesystem::path& dir) {
  auto bytes = files.read_file(dir / kPeersFile);
  if (!bytes) return {};
  const auto parsed = types::JsonAny::read(*bytes);
  if (!parsed) return {};
  // Anything but a list of texts is not ours: nothing is taken from it.
  const auto listed = types::from_json_any<std::vector<std::string>>(*parsed);
  if (!listed) return {};
  std::vector<std::string> out;
  for (const auto& text : *listed) {
    if (out.size() == kPeerListLimit) break;
    // Keeps literal socket addresses and, through the colon test, host names with a port; a bare
    // host name is skipped. Skipped texts do not count towards the limit.
    if (net::SocketAddr::parse(text) || text.find(':') != std::string::npos) out.push_back(text);
  }
  return out;
}

}  // namespace quintaros::node
