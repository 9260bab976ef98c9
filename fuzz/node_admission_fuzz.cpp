// Transaction admission from peer bytes: a line is decoded as a peer message and, when
// it is a "tx", taken through both stages and the insertion against a devnet chain with
// matured coinbases, as the peer loop does. A pooled transaction must be found again
// as already pending; a refused one must have left the pool as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/support/mining.h"
#include "node/admission.h"
#include "p2p/codec.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"

namespace {

using namespace quintaros;

struct Fixture {
  types::ManualClock clock{testing::time_at(12) + 60};
  types::MapEnvironment env;
  node::NodeRef node;

  Fixture() {
    auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
    if (!chain) std::abort();
    testing::extend_to(*chain, testing::Wallet::from_byte(7).address, 12, 0, 2);
    storage::StoreOptions options;
    options.env = &storage::Env::posix();
    options.clock = &clock;
    options.environment = &env;
    node = std::make_shared<node::NodeState>(storage::ChainStore(options), std::move(*chain));
    node->inner.clock = &clock;
    node->inner.network = types::NetworkId::Devnet;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  auto msg = p2p::decode_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  const auto* tx_msg = std::get_if<p2p::TxMsg>(&msg->body);
  if (tx_msg == nullptr) return 0;
  const auto& tx = tx_msg->tx;
  const std::string txid = tx.txid().to_string();

  auto first = node::admit_tx(*f.node, tx);
  if (!first) return 0;
  if (std::holds_alternative<node::InMempool>(*first)) {
    node::NodeLock lock(*f.node);
    if (!f.node->inner.mempool.contains(txid)) std::abort();
    return 0;
  }
  {
    node::NodeLock lock(*f.node);
    node::NodeInner& inner = f.node->inner;
    const size_t before = inner.mempool.size();
    if (!node::finish_admission(inner, tx, std::get<node::CheckedTx>(*first))) {
      if (inner.mempool.size() != before) std::abort();
      return 0;
    }
    auto done = node::submit_checked_tx(inner, tx);
    if (done && !inner.mempool.contains(txid)) std::abort();
    if (!done && inner.mempool.size() != before) std::abort();
  }
  auto again = node::admit_tx(*f.node, tx);
  node::NodeLock lock(*f.node);
  if (f.node->inner.mempool.contains(txid) && again && !std::holds_alternative<node::InMempool>(*again)) std::abort();
  // Keep the pool small, so that every input starts from the same chain and state.
  f.node->inner.mempool = consensus::Mempool{};
  return 0;
}
