// Readings and chores for functional tests that run several daemons on one chain:
// a chain mined once and copied into many data directories, the miner's own wallet,
// payments from its coinbases, what a node's status and scan feed say, and a wait for
// a set of nodes to agree.
//
//   auto at = reading_of(node);                       // tip, UTXO root, work, supply
//   ASSERT_TRUE(settled({&a, &b, &c}, 120s));          // one tip, one root, supply ok
//   auto feed = scan_all(node);                        // every output and spend
//   EXPECT_FALSE(feed.spent.contains(commit_hex(coin)));
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crypto/output.h"
#include "ledger/tx.h"
#include "support/process_fixture.h"
#include "support/mining.h"

namespace quintaros::node::test_support {

// What "status" says about a node's chain; empty texts when it did not answer.
struct Reading {
  uint64_t blocks = 0;
  std::string tip;
  std::string utxo_root;
  std::string total_work;  // decimal
  bool supply_ok = false;
  bool loading = true;
};
Reading reading_of(DaemonProcess& node);

// `a` and `b` are decimal work totals: true when `a` is the larger.
bool more_work(const std::string& a, const std::string& b);

// Until "status" reports the chain loaded.
bool wait_loaded(DaemonProcess& node, std::chrono::milliseconds limit = 60s);

// Copies the chain files of a stopped node's directory into `to` (created): not its lock,
// its miner seed or its peer file, so the copy mines to its own key and knows no peers.
void copy_chain(const std::filesystem::path& from, const std::filesystem::path& to);

// The wallet of the miner seed the daemon wrote into its data directory.
testing::Wallet miner_wallet(const std::filesystem::path& datadir);

// The coinbase output of the block at `height`, as the node serves it.
crypto::Output coinbase_at(DaemonProcess& node, uint64_t height);

// "submit_tx": the txid on success, else "error: <the node's text>".
std::string submit(DaemonProcess& node, const ledger::tx::Transaction& tx);

std::string commit_hex(const crypto::Commitment& c);

// Every output commitment and every spent commitment of the node's chain, from the
// scan feed, read page by page to the tip it reported first.
struct ScanView {
  std::set<std::string> outputs;
  std::set<std::string> spent;
};
ScanView scan_all(DaemonProcess& node);

// True once `node`'s chain spends every input of `tx` and holds every output of it.
bool holds_tx(DaemonProcess& node, const ledger::tx::Transaction& tx);

// Until every node reports the same tip, the same UTXO root and a supply that checks,
// and "verify_supply" agrees on each.
bool settled(const std::vector<DaemonProcess*>& nodes, std::chrono::milliseconds limit);

// One line per node (blocks, tip, root, work), for failure messages.
std::string describe(const std::vector<DaemonProcess*>& nodes);

}  // namespace quintaros::node::test_support
