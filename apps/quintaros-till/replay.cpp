#include "quintaros-till/replay.h"

#include <fmt/format.h>

#include "consensus/chain.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"
#include "types/bytes.h"

namespace quintaros::till {

namespace {

using wallet::counter::Incoming;

std::unexpected<Error> fail(std::string_view text) { return std::unexpected(Error(std::string(text))); }

// A non-negative JSON integer that fits in 64 bits; 5.0, -1 and "5" are not.
std::optional<uint64_t> height_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  const auto i = v->get<int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<uint64_t>(i);
}

struct Identity {
  uint64_t tip = 0;
  bool empty = false;  // the node holds no block yet: there is nothing to replay
};

std::expected<Identity, Error> check_identity(const nlohmann::json& status, const consensus::Chain& chain) {
  // A status that is no object has no members: its genesis counts as absent.
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!status.is_object()) return nullptr;
    auto it = status.find(name);
    return it == status.end() ? nullptr : &*it;
  };
  const nlohmann::json* genesis = member("genesis");
  const nlohmann::json* network = member("network");
  const nlohmann::json* loading = member("loading");
  if (genesis == nullptr || !genesis->is_string() || genesis->get<std::string>() != chain.genesis_hash().to_string() ||
      network == nullptr || !network->is_string() || network->get<std::string>() != "devnet")
    return fail(msg::kIdentityMismatch);
  if (loading != nullptr && loading->is_boolean() && loading->get<bool>()) {
    // The node is sound but not ready: say how far its load is, so the user knows when
    // to come back.
    const auto done = height_of(member("blocks"));
    const auto total = height_of(member("load_total"));
    std::string progress = "it is still verifying its saved chain";
    if (done && total && *total > 0) progress += fmt::format(" ({} of {} blocks)", *done, *total);
    else if (done) progress += fmt::format(" ({} blocks so far)", *done);
    return fail(fmt::format("{}: {}; run again once it has finished", msg::kIdentityMismatch, progress));
  }
  const auto tip = height_of(member("tip_height"));
  if (!tip) return fail(msg::kMissingTip);
  Identity id{*tip};
  // A node without blocks reports tip height 0 all the same; asking it for block 0 would
  // fail as an incomplete page.
  const nlohmann::json* blocks = member("blocks");
  id.empty = height_of(blocks) == uint64_t{0};
  const nlohmann::json* pruned = member("pruned");
  if (id.tip > kMaxReplayTip || (pruned != nullptr && pruned->is_boolean() && pruned->get<bool>()))
    return fail(msg::kChainTooLong);
  return id;
}

}  // namespace

std::vector<Incoming> receive_scan(const crypto::ViewKey& key, const consensus::Block& block) {
  std::vector<Incoming> found;
  const auto spend = crypto::Point::decode(key.spend_public());
  if (!spend) return found;
  std::vector<const crypto::Output*> paid;
  for (const crypto::Output& out : block.body.outputs)
    if (out.features != crypto::OutputFeature::Coinbase) paid.push_back(&out);
  std::vector<std::optional<crypto::stealth::ScannedOutput>> scanned(paid.size());
  crypto::stealth::scan_outputs(key.scan_secret(), *spend, paid, scanned);
  for (size_t i = 0; i < paid.size(); ++i) {
    const crypto::Output& out = *paid[i];
    const auto& mine = scanned[i];
    if (!mine) continue;
    Incoming in;
    in.height = block.header.height;
    in.memo = mine->memo;
    in.commitment = to_hex(out.commit.bytes);
    in.amount = mine->value;
    in.timestamp = block.header.timestamp_unix;
    found.push_back(std::move(in));
  }
  return found;
}

PageCall pages_of(NodeCall node) {
  return
      [node = std::move(node)](uint64_t from, uint64_t limit) -> std::expected<std::vector<consensus::Block>, Error> {
        auto result = node("get_blocks", nlohmann::json{{"from", from}, {"limit", limit}});
        if (!result) return std::unexpected(result.error());
        return read_page(*result);
      };
}

std::expected<Replayed, Error> replay(const NodeCall& node, const crypto::ViewKey& key, const types::Clock& clock,
                                      unsigned root_workers) {
  return replay(node, pages_of(node), key, clock, root_workers);
}

std::expected<Replayed, Error> replay(const NodeCall& node, const PageCall& pages, const crypto::ViewKey& key,
                                      const types::Clock& clock, unsigned root_workers) {
  // Phase 1: identity and readiness.
  auto status1 = node("status", nlohmann::json::object());
  if (!status1) return std::unexpected(status1.error());
  auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) return std::unexpected(Error(chain.error().to_string()));
  chain->set_root_workers(root_workers);
  auto id = check_identity(*status1, *chain);
  if (!id) return std::unexpected(id.error());
  const uint64_t tip = id->tip;

  // Phase 2: pages, each block fully validated, then scanned.
  Replayed out;
  out.tip = tip;
  if (id->empty) return out;
  uint64_t h = 0;
  while (h <= tip) {
    auto page = pages(h, std::min(tip + 1 - h, kPageLimit));
    if (!page) return std::unexpected(page.error());
    if (page->empty() || page->size() > kPageLimit) return fail(msg::kIncompletePage);
    for (const consensus::Block& block : *page) {
      if (h > tip || block.header.height != h) return fail(msg::kChainChanged);
      if (auto applied = chain->apply_block_inner(block, clock.now_unix(), std::nullopt); !applied)
        return std::unexpected(Error(applied.error().to_string()));
      for (Incoming& in : receive_scan(key, block)) out.incoming.push_back(std::move(in));
      ++h;
    }
  }

  // Phase 4: the node still serves the replayed chain.
  auto status2 = node("status", nlohmann::json::object());
  if (!status2) return std::unexpected(status2.error());
  auto last = pages(tip, 1);
  if (!last) return std::unexpected(last.error());
  const types::Hash256 tip_hash = chain->tip_hash();
  auto member = [](const nlohmann::json& v, const char* name) -> const nlohmann::json* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  // Compared as JSON values: an absent member matches nothing.
  auto same = [&](const char* name) {
    const nlohmann::json* a = member(*status1, name);
    const nlohmann::json* b = member(*status2, name);
    return a != nullptr && b != nullptr && *a == *b;
  };
  const auto tip2 = height_of(member(*status2, "tip_height"));
  const nlohmann::json* tip_text = member(*status1, "tip");
  const bool ok = same("genesis") && same("network") && tip2 && *tip2 >= tip && last->size() == 1 &&
                  last->front().hash() == tip_hash && tip_text != nullptr && tip_text->is_string() &&
                  tip_text->get<std::string>() == tip_hash.to_string();
  if (!ok) return fail(msg::kFinalMismatch);
  return out;
}

}  // namespace quintaros::till
