#include "quintaros-till/replay.h"

#include <fmt/format.h>

#include "consensus/chain.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"
#include "rpc/node_results.h"
#include "types/bytes.h"
#include "types/json_partial.h"

namespace quintaros::till_app {

namespace {

using wallet::counter::Incoming;

std::unexpected<types::Error> fail(std::string_view text) { return std::unexpected(types::Error(std::string(text))); }

using Status = types::Partial<rpc::StatusResult>;
using S = rpc::StatusResult;

struct Identity {
  uint64_t tip = 0;
  bool empty = false;  // the node holds no block yet: there is nothing to replay
};

// Members missing or of another type count as absent; a status that is no object has
// none, so its genesis is absent too.
std::expected<Identity, types::Error> check_identity(const Status& status, const consensus::Chain& chain) {
  const S& s = status.value;
  if (!status.has(&S::genesis) || s.genesis != chain.genesis_hash().to_string() || !status.has(&S::network) ||
      s.network != "devnet")
    return fail(msg::kIdentityMismatch);
  if (s.loading) {
    // The node is sound but not ready: say how far its load is, so the user knows when
    // to come back.
    std::string progress = "it is still verifying its saved chain";
    if (status.has(&S::blocks) && status.has(&S::load_total) && s.load_total > 0)
      progress += fmt::format(" ({} of {} blocks)", s.blocks, s.load_total);
    else if (status.has(&S::blocks))
      progress += fmt::format(" ({} blocks so far)", s.blocks);
    return fail(fmt::format("{}: {}; run again once it has finished", msg::kIdentityMismatch, progress));
  }
  if (!status.has(&S::tip_height)) return fail(msg::kMissingTip);
  Identity id{s.tip_height};
  // A node without blocks reports tip height 0 all the same; asking it for block 0 would
  // fail as an incomplete page.
  id.empty = status.has(&S::blocks) && s.blocks == 0;
  if (id.tip > kMaxReplayTip || s.pruned) return fail(msg::kChainTooLong);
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
    in.commitment = types::to_hex(out.commit.bytes);
    in.amount = mine->value;
    in.timestamp = block.header.timestamp_unix;
    found.push_back(std::move(in));
  }
  return found;
}

PageCall pages_of(NodeCall node) {
  return
      [node = std::move(node)](uint64_t from, uint64_t limit) -> std::expected<std::vector<consensus::Block>, types::Error> {
        auto result = node("get_blocks", types::JsonAny::object({{"from", from}, {"limit", limit}}));
        if (!result) return std::unexpected(result.error());
        return read_page(*result);
      };
}

std::expected<Replayed, types::Error> replay(const NodeCall& node, const crypto::ViewKey& key, const types::Clock& clock,
                                      unsigned root_workers) {
  return replay(node, pages_of(node), key, clock, root_workers);
}

std::expected<Replayed, types::Error> replay(const NodeCall& node, const PageCall& pages, const crypto::ViewKey& key,
                                      const types::Clock& clock, unsigned root_workers) {
  // Phase 1: identity and readiness.
  auto status1 = node("status", types::JsonAny::object({}));
  if (!status1) return std::unexpected(status1.error());
  auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) return std::unexpected(types::Error(chain.error().to_string()));
  chain->set_root_workers(root_workers);
  const Status first = types::read_partial<rpc::StatusResult>(*status1);
  auto id = check_identity(first, *chain);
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
        return std::unexpected(types::Error(applied.error().to_string()));
      for (Incoming& in : receive_scan(key, block)) out.incoming.push_back(std::move(in));
      ++h;
    }
  }

  // Phase 4: the node still serves the replayed chain.
  auto status2 = node("status", types::JsonAny::object({}));
  if (!status2) return std::unexpected(status2.error());
  auto last = pages(tip, 1);
  if (!last) return std::unexpected(last.error());
  const types::Hash256 tip_hash = chain->tip_hash();
  // The first status named this chain's genesis and network; the second must name them
  // again, and a tip at least as high.
  const Status again = types::read_partial<rpc::StatusResult>(*status2);
  const bool ok = again.has(&S::genesis) && again.value.genesis == first.value.genesis && again.has(&S::network) &&
                  again.value.network == first.value.network && again.has(&S::tip_height) &&
                  again.value.tip_height >= tip && last->size() == 1 && last->front().hash() == tip_hash &&
                  first.has(&S::tip) && first.value.tip == tip_hash.to_string();
  if (!ok) return fail(msg::kFinalMismatch);
  return out;
}

}  // namespace quintaros::till_app
