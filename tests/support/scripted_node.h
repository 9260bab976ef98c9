// A scripted JSON-RPC node on 127.0.0.1 for wallet tests, and a small chain of blocks
// that pay chosen addresses.
//
// ScriptNode accepts connections on an ephemeral loopback port, one thread per
// connection; for each request line it calls the test's handler (under one mutex) and
// writes the reply lines it returns, then closes the connection. Handlers see every
// request in arrival order; requests() keeps them for inspection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/blocks.h"
#include "crypto/keys.h"
#include "ledger/tx.h"
#include "types/network_id.h"

namespace quintaros::wallet::testing {

struct Reply {
  std::vector<std::string> lines;  // written as they are (include the line feeds)
  bool answer = true;              // false: close without writing anything
  std::chrono::milliseconds delay{0};

  static Reply result(const nlohmann::json& result);
  static Reply error(const std::string& text);
};

class ScriptNode {
 public:
  using Handler = std::function<Reply(const nlohmann::json& request, const std::string& raw_line)>;
  explicit ScriptNode(Handler handler);
  ~ScriptNode();
  ScriptNode(const ScriptNode&) = delete;
  ScriptNode& operator=(const ScriptNode&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> raw_requests() const;
  std::vector<std::string> methods() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> raw_;
};

// Blocks that link to one another from the devnet genesis.
class FakeChain {
 public:
  explicit FakeChain(types::NetworkId network = types::NetworkId::Devnet);

  // Appends a block at the next height holding `outputs` (and a plain kernel-less body
  // otherwise) spending `inputs`.
  consensus::Block& add_block(std::vector<crypto::Output> outputs, std::vector<crypto::Commitment> inputs = {});
  // Drops the blocks from `height` on.
  void truncate(uint64_t height) { blocks_.resize(height); }

  nlohmann::json status() const;
  // The heights [first, end) of the page a node answers for "from" and "limit".
  std::pair<uint64_t, uint64_t> page_range(uint64_t from, uint64_t limit) const;
  nlohmann::json page(uint64_t from, uint64_t limit) const;
  // The standard node: status, get_blocks and a submit_tx that accepts.
  Reply answer(const nlohmann::json& request) const;

  std::vector<consensus::Block>& blocks() { return blocks_; }
  types::NetworkId network() const { return network_; }

 private:
  types::NetworkId network_;
  std::vector<consensus::Block> blocks_;
};

// A plain output paying `value` to `to`, or a coinbase output.
crypto::Output pay(const crypto::Address& to, uint64_t value, std::string_view memo = "");
crypto::Output coinbase(const crypto::Address& to, uint64_t value);

}  // namespace quintaros::wallet::testing
