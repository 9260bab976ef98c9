// One "get_blocks" reply of 128 blocks requested (the node cuts it near a megabyte), on
// a chain of ten-transaction blocks: as the node answers it from the kept texts of its
// blocks, as it answers when none is kept yet (every block's text written), and beside
// the reference, the blocks copied under the lock and written as a generic value. Pages
// per second; each run walks the chain page by page from a rotating start.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../../tests/crypto/inputs.h"
#include "crypto/stealth.h"
#include "node/block_texts.h"
#include "node/limits.h"
#include "node/node_inner.h"
#include "node/rpc/chain_methods.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "support/ten_tx_chain.h"
#include "types/json_value.h"

namespace {

namespace node = quintaros::node;
namespace rpc = quintaros::node::rpc;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
using quintaros::consensus::Chain;

constexpr uint64_t kBlocks = 300;

const Chain& chain() {
  static const Chain c = [] {
    const auto other = quintaros::crypto::test_support::keys_from(2);
    const auto real = quintaros::crypto::stealth::create_output(other.address(), 1000, {}, quintaros::types::as_bytes("quintaros:devnet:v8"));
    if (!real) quintaros::types::fatal("no output");
    uint64_t serial = 0;
    return quintaros::bench::ten_tx_chain(kBlocks, [&](uint64_t) {
      std::vector<quintaros::crypto::Output> outs(quintaros::bench::kTxOutputsPerBlock, real->output);
      for (auto& o : outs) {
        ++serial;
        for (int b = 0; b < 8; ++b) o.commit.bytes[b] = static_cast<uint8_t>(serial >> (8 * b));
      }
      return outs;
    });
  }();
  return c;
}

node::NodeRef chain_node() {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  auto n = std::make_shared<node::NodeState>(storage::ChainStore(o), chain());
  n->inner.clock = &types::system_clock();
  n->inner.network = types::NetworkId::Devnet;
  return n;
}

rpc::RpcReq page_request(uint64_t from) {
  rpc::RpcReq req;
  req.method = "get_blocks";
  req.params = types::JsonAny::object({{"from", from}, {"limit", node::kBlockPage}});
  req.id = 1;
  return req;
}

// Pages from a start that moves on through the chain, as a sync asks for them.
template <class Render>
void pages(benchmark::State& state, Render&& render) {
  uint64_t from = 0, bytes = 0;
  for (auto _ : state) {
    const std::string line = render(from);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
    from += 11;
    if (from >= kBlocks) from = 0;
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_GetBlocksPage_Kept(benchmark::State& state) {
  auto n = chain_node();
  for (uint64_t from = 0; from < kBlocks; ++from) (void)rpc::answer_line(page_request(from), *n);
  pages(state, [&](uint64_t from) { return rpc::answer_line(page_request(from), *n); });
}

// The page's blocks copied under the lock, as the node did for every page.
std::vector<quintaros::consensus::Block> copied_page(node::NodeState& n, uint64_t from) {
  node::NodeLock lock(n);
  return rpc::blocks_page(n.inner.chain.blocks(), 0, from, node::kBlockPage);
}

// What a block without a kept text costs: each block of the page written from its record.
void BM_GetBlocksPage_Written(benchmark::State& state) {
  auto n = chain_node();
  pages(state, [&](uint64_t from) {
    const auto blocks = copied_page(*n, from);
    std::string out = "[";
    for (const auto& b : blocks) {
      if (out.size() > 1) out.push_back(',');
      out += node::write_block_text(b, node::BlockForm::Rpc).text;
    }
    out.push_back(']');
    return rpc::write_rpc_res_text(out, 1);
  });
}

// How the page was answered before: the blocks copied under the lock, then written as a
// generic value and dumped.
void BM_GetBlocksPage_ReferenceValue(benchmark::State& state) {
  auto n = chain_node();
  pages(state, [&](uint64_t from) {
    return rpc::write_rpc_res(rpc::ok(types::to_json_value(copied_page(*n, from)).dump(), 1));
  });
}

BENCHMARK(BM_GetBlocksPage_Kept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBlocksPage_Written)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBlocksPage_ReferenceValue)->Unit(benchmark::kMillisecond);

}  // namespace
