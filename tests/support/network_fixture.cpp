/*
 * Asks running daemons about their chain over RPC and turns the JSON answers into plain values
 * that tests can compare. reading_of is the base: the loading wait, the agreement check, the page
 * scan and the failure text start from its status call. An unanswered status gives a default
 * Reading, which counts as still loading and never as settled. copy_chain and miner_wallet work on
 * data directory files instead and ask no daemon.
 */
#include "support/network_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

#include "consensus/blocks.h"
#include "types/bytes.h"
#include "types/json_value.h"

namespace quintaros::node::test_support {

namespace fs = std::filesystem;

Reading reading_of(DaemonProcess& node) {
  const auto s = node.call("status");
  Reading r;
  if (!s.is_object()) return r;
  // `s` is const, and operator[] on a const JSON object needs the key to exist, so contains() has
  // to come first.
  const auto text = [&](const char* key) {
    return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : std::string();
  };
  r.blocks = s.contains("blocks") && s["blocks"].is_number_unsigned() ? s["blocks"].get<uint64_t>() : 0;
  r.tip = text("tip");
  r.utxo_root = text("utxo_root");
  r.total_work = text("total_work");
  // A missing field reads as the pessimistic value: a partial status neither passes the supply
  // check nor ends a wait for loading.
  r.supply_ok = s.value("supply_invariant_ok", false);
  r.loading = s.value("loading", true);
  return r;
}

// Compares without parsing, so a total may exceed 64 bits. Both texts must be digits without
// leading zeros: "100" beats "99" by length, and "250" beats "249" by text order.
bool more_work(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

bool wait_loaded(DaemonProcess& node, std::chrono::milliseconds limit) {
  return wait_until([&] { return !reading_of(node).loading; }, limit);
}

void copy_chain(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // Only the top level is copied, and files already in `to` under other names stay there.
  for (const auto& e : fs::directory_iterator(from)) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file() || name == ".quintaros-lock" || name == "miner.seed" || name == "peers.json") continue;
    fs::copy_file(e.path(), to / name, fs::copy_options::overwrite_existing);
  }
}

testing::Wallet miner_wallet(const fs::path& datadir) {
  std::ifstream in(datadir / "miner.seed");
  std::string text;
  in >> text;
  auto bytes = types::from_hex(text);
  if (!bytes || bytes->size() != 32) ADD_FAILURE() << "miner seed: " << text;
  std::array<uint8_t, 32> seed{};
  // The length is tested again because ADD_FAILURE does not return, and a longer text would
  // overrun the 32-byte seed.
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), seed.begin());
  auto keys = crypto::WalletKeys::from_seed(seed);
  auto address = keys.address();
  return testing::Wallet{std::move(keys), address};
}

crypto::Output coinbase_at(DaemonProcess& node, uint64_t height) {
  const auto page = node.call("get_blocks", {{"from", height}, {"limit", 1}});
  if (!page.is_array() || page.size() != 1) {
    ADD_FAILURE() << "no block at " << height << ": " << page.dump().substr(0, 200);
    return {};
  }
  auto block = types::from_json_value<consensus::Block>(page.at(0));
  if (!block || block->body.outputs.empty()) {
    ADD_FAILURE() << "block at " << height << ": " << (block ? "no outputs" : block.error().to_string());
    return {};
  }
  return block->body.outputs.at(0);
}

std::string submit(DaemonProcess& node, const ledger::tx::Transaction& tx) {
  // Goes through request() because call() would reduce a refusal to null and lose the error text.
  auto res = node.request({{"method", "submit_tx"}, {"params", {{"tx", types::to_json_value(tx)}}}, {"id", 1}});
  if (!res) return "error: no answer";
  // operator[] on this non-const object adds a missing "error" as null, so an answer without that
  // key is not taken for a refusal.
  if (!(*res)["error"].is_null()) return "error: " + (*res)["error"].dump();
  return (*res)["result"].value("txid", std::string("error: no txid"));
}

std::string commit_hex(const crypto::Commitment& c) { return types::to_hex(c.bytes); }

ScanView scan_all(DaemonProcess& node) {
  ScanView view;
  const auto tip = reading_of(node).blocks;
  uint64_t from = 0;
  while (from < tip) {
    const auto chunk = node.call("scan_feed", {{"from", from}, {"limit", 1024}});
    // An empty page gives no progress, so the scan ends with what it has gathered.
    if (!chunk.is_object() || chunk.value("blocks", uint64_t{0}) == 0) break;
    for (const auto& o : chunk["outputs"]) view.outputs.insert(o["commit"].get<std::string>());
    for (const auto& s : chunk["spent"]) view.spent.insert(s.get<std::string>());
    // scanned_to is inclusive: a page that ends at 1023 makes the next one start at 1024.
    from = chunk["scanned_to"].get<uint64_t>() + 1;
  }
  return view;
}

bool holds_tx(DaemonProcess& node, const ledger::tx::Transaction& tx) {
  const auto view = scan_all(node);
  for (const auto& in : tx.inputs)
    if (!view.spent.contains(commit_hex(in.commit))) return false;
  for (const auto& out : tx.outputs)
    if (!view.outputs.contains(commit_hex(out.commit))) return false;
  return true;
}

bool settled(const std::vector<DaemonProcess*>& nodes, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const Reading first = reading_of(*nodes.front());
        // Nodes that do not answer all have the same empty texts, which would otherwise compare as
        // equal.
        if (first.tip.empty() || first.utxo_root.empty()) return false;
        for (auto* n : nodes) {
          const Reading r = reading_of(*n);
          if (r.tip != first.tip || r.utxo_root != first.utxo_root || !r.supply_ok) return false;
        }
        for (auto* n : nodes)
          if (n->call("verify_supply").value("ok", false) != true) return false;
        return true;
      },
      limit);
}

std::string describe(const std::vector<DaemonProcess*>& nodes) {
  std::string out;
  for (auto* n : nodes) {
    const Reading r = reading_of(*n);
    out += "rpc " + std::to_string(n->rpc_port()) + ": blocks " + std::to_string(r.blocks) + " tip " + r.tip +
           " root " + r.utxo_root + " work " + r.total_work + "\n";
  }
  return out;
}

}  // namespace quintaros::node::test_support
