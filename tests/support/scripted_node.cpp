/*
 * Serves scripted JSON-RPC replies over a loopback socket and builds small hash-linked chains that
 * can supply those replies. One thread accepts connections and gives each a worker, which reads a
 * single line, asks the handler and writes what it returned. The request log and the worker list
 * share one mutex, and the handler runs under it too. The chain takes no lock of its own, so a
 * test that alters blocks while a handler reads them must order the two itself.
 */
#include "scripted_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "consensus/genesis.h"
#include "crypto/stealth.h"
#include "types/bytes.h"
#include "types/json_value.h"

namespace quintaros::wallet::testing {

// The id is 1 whatever the request carried. dump() without an indent escapes line feeds inside
// strings, so the one appended here is the only one and ends the reply.
Reply Reply::result(const nlohmann::json& result) {
  nlohmann::json r = nlohmann::json::object();
  r["result"] = result;
  r["error"] = nullptr;
  r["id"] = 1;
  return Reply{{r.dump() + "\n"}};
}

Reply Reply::error(const std::string& text) {
  nlohmann::json r = nlohmann::json::object();
  r["result"] = nullptr;
  r["error"] = text;
  r["id"] = 1;
  return Reply{{r.dump() + "\n"}};
}

ScriptNode::ScriptNode(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the choice back for address().
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the loop finds the listening socket and the other members ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so that no worker can be added after the list is taken. The
// workers are joined outside the lock because serve() needs mu_ to finish. A worker also waits for
// its client to close, so clients must be done before this runs.
ScriptNode::~ScriptNode() {
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void ScriptNode::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop takes to notice stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptNode::serve(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  Reply reply;
  {
    // Handlers run one at a time and may keep plain state of their own. They must not call
    // raw_requests() or methods(), which lock the same non-recursive mutex.
    std::lock_guard lock(mu_);
    raw_.push_back(line);
    nlohmann::json req = nlohmann::json::parse(line, nullptr, false);
    // A client killed mid-request leaves a partial line: nothing to answer.
    if (req.is_object()) reply = handler_(req, line);
    else reply.answer = false;
  }
  // The wait is outside the lock, so a delayed reply does not hold up other connections.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (reply.answer) {
    for (const auto& l : reply.lines) {
      size_t off = 0;
      while (off < l.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(fd, l.data() + off, l.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

std::vector<std::string> ScriptNode::raw_requests() const {
  std::lock_guard lock(mu_);
  return raw_;
}

std::vector<std::string> ScriptNode::methods() const {
  std::vector<std::string> out;
  for (const auto& r : raw_requests()) {
    auto j = nlohmann::json::parse(r, nullptr, false);
    out.push_back(j.is_object() ? j.value("method", std::string("?")) : std::string("?"));
  }
  return out;
}

FakeChain::FakeChain(types::NetworkId network) : network_(network) {}

// The first block has height 0 and names the genesis hash as its parent. The reference returned
// points into the vector, so a later add_block may invalidate it, and a body edited through it
// keeps the body_root computed here.
consensus::Block& FakeChain::add_block(std::vector<crypto::Output> outputs, std::vector<crypto::Commitment> inputs) {
  consensus::Block b;
  b.header.version = 8;
  b.header.height = blocks_.size();
  b.header.prev_hash = blocks_.empty() ? consensus::genesis_hash(consensus::genesis_config(network_)) : blocks_.back().hash();
  b.header.timestamp_unix = 1'700'000'000 + blocks_.size() * 60;
  b.header.difficulty = 1;
  for (const auto& c : inputs) {
    ledger::tx::Input in;
    in.commit = c;
    b.body.inputs.push_back(in);
  }
  b.body.outputs = std::move(outputs);
  b.header.body_root = b.body.hash();  // so that another body gives another block hash
  blocks_.push_back(std::move(b));
  return blocks_.back();
}

nlohmann::json FakeChain::status() const {
  nlohmann::json s = nlohmann::json::object();
  const std::string genesis = consensus::genesis_hash(consensus::genesis_config(network_)).to_string();
  s["genesis"] = genesis;
  s["network"] = std::string(types::name(network_));
  s["loading"] = false;
  // An empty chain and a chain of one block both report height 0; only the tip hash tells them
  // apart.
  s["tip_height"] = blocks_.empty() ? 0 : blocks_.size() - 1;
  s["tip"] = blocks_.empty() ? genesis : blocks_.back().hash().to_string();
  s["pruned"] = false;
  s["prune_height"] = 0;
  return s;
}

std::pair<uint64_t, uint64_t> FakeChain::page_range(uint64_t from, uint64_t limit) const {
  // A node's page: at most 128 blocks, and no block past the first once a running size
  // estimate would pass a megabyte.
  constexpr uint64_t kBudget = 1'048'576;
  uint64_t end = from, estimate = 0;
  for (; end < blocks_.size() && end < from + std::min<uint64_t>(limit, 128); ++end) {
    const auto& body = blocks_[end].body;
    // With 10 outputs and nothing else a block counts 2048 + 34000 = 36048, so 29 of them
    // (1045392) fit the budget and the 30th ends the page. Empty blocks reach the cap of 128
    // first.
    estimate += 2048 + 700 * body.inputs.size() + 3400 * body.outputs.size() + 900 * body.kernels.size();
    // The first block goes out whatever its size, so a client paging upwards gets past a large
    // one.
    if (end > from && estimate > kBudget) break;
  }
  return {from, end};
}

nlohmann::json FakeChain::page(uint64_t from, uint64_t limit) const {
  nlohmann::json arr = nlohmann::json::array();
  const auto [begin, end] = page_range(from, limit);
  for (uint64_t h = begin; h < end; ++h) arr.push_back(types::to_json_value(blocks_[h]));
  return arr;
}

// get_blocks and submit_tx need "params" in the request, since operator[] on a const object
// requires the key to exist. A submitted transaction is only decoded for its txid; the chain stays
// as it was.
Reply FakeChain::answer(const nlohmann::json& req) const {
  const std::string method = req.value("method", "");
  if (method == "status") return Reply::result(status());
  if (method == "get_blocks") {
    const auto& p = req["params"];
    return Reply::result(page(p.value("from", uint64_t{0}), p.value("limit", uint64_t{128})));
  }
  if (method == "submit_tx") {
    auto tx = types::from_json_value<ledger::tx::Transaction>(req["params"]["tx"]);
    if (!tx) return Reply::error("tx decode: " + tx.error().to_string());
    return Reply::result(nlohmann::json{{"accepted", true}, {"txid", tx->txid().to_string()}});
  }
  return Reply::error("unknown method " + method);
}

crypto::Output pay(const crypto::Address& to, uint64_t value, std::string_view memo) {
  auto made = crypto::stealth::create_output(to, value, types::as_bytes(memo), types::as_bytes("quintaros:devnet:v8"));
  return made->output;
}

crypto::Output coinbase(const crypto::Address& to, uint64_t value) {
  auto made = crypto::stealth::create_coinbase_output(to, value, types::as_bytes("quintaros:devnet:v8"));
  return made->output;
}

}  // namespace quintaros::wallet::testing
