// The live peer sessions, keyed "in:" or "out:" plus the peer address, and the handle
// through which any node thread writes to one peer.
//
//   auto h = pool.insert("out:" + addr, std::move(dup), true, info.compact);
//   h->send(p2p::PeerMsg{p2p::GetStatus{}});       // under the session's stream lock
//   for (auto& s : pool.all()) s->send_block(b);   // snapshot: no pool lock while writing
//
// The session's own thread reads on its own descriptor; every write goes through the
// handle, whose stream lock keeps two messages (and an inv_block + block pair) from
// interleaving. The stream closes when the last handle referring to it is gone.
//
// Thread rules: the pool's lock is taken after the node-state lock and held only around
// one table operation; a stream lock is held only around one write. Neither is held
// while another lock is taken.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "consensus/blocks.h"
#include "ledger/tx.h"
#include "p2p/messages.h"
#include "net/net_error.h"
#include "net/socket.h"

namespace quintaros::node {

// The write side of one connection and its lock.
struct SessionStream {
  explicit SessionStream(net::OwnedFd f) : fd(std::move(f)) {}
  std::mutex lock;
  net::OwnedFd fd;
};

class SessionHandle {
 public:
  SessionHandle(std::string key, std::shared_ptr<SessionStream> stream, bool outbound, bool compact)
      : key_(std::move(key)), stream_(std::move(stream)), outbound_(outbound), compact_(compact) {}

  const std::string& key() const { return key_; }
  bool outbound() const { return outbound_; }
  bool compact() const { return compact_; }

  // One message in the session's mode.
  net::NetResult send(const p2p::PeerMsg& msg) const;
  // A page of borrowed blocks in the session's mode.
  net::NetResult send(const p2p::BorrowedBlocks& msg) const;
  // A line already built for this session's mode (newline included).
  net::NetResult send_line(std::string_view line) const;
  net::NetResult send_tx(const ledger::tx::Transaction& tx) const;
  // inv_block then block, under one hold of the stream lock.
  net::NetResult send_block(const consensus::Block& block) const;
  // Shuts the socket down both ways: the session's pending read ends.
  void disconnect() const;

 private:
  std::string key_;
  std::shared_ptr<SessionStream> stream_;
  bool outbound_ = false;
  bool compact_ = false;
};

class SessionPool {
 public:
  size_t len() const {
    std::lock_guard lock(lock_);
    return sessions_.size();
  }
  // A copy of every handle, in key order.
  std::vector<std::shared_ptr<SessionHandle>> all() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<SessionHandle>> out;
    out.reserve(sessions_.size());
    for (const auto& [key, s] : sessions_) out.push_back(s);
    return out;
  }
  // The handle stored under `key`, if any.
  std::shared_ptr<SessionHandle> find(const std::string& key) const {
    std::lock_guard lock(lock_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Wraps `stream`, stores the handle under `key` (replacing any earlier one) and
  // returns it.
  std::shared_ptr<SessionHandle> insert(std::string key, net::OwnedFd stream, bool outbound, bool compact) {
    auto handle = std::make_shared<SessionHandle>(key, std::make_shared<SessionStream>(std::move(stream)), outbound,
                                                  compact);
    std::lock_guard lock(lock_);
    sessions_.insert_or_assign(std::move(key), handle);
    return handle;
  }
  void remove(const std::string& key) {
    std::lock_guard lock(lock_);
    sessions_.erase(key);
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<SessionHandle>> sessions_;
};

// Hands one task to a thread of its own (the node passes Workers::spawn).
using Spawner = std::function<bool(std::move_only_function<void()>)>;

// One relay task per handle, each with its own copy of the payload. A failed send logs
// one DEBUG event (target quintaros_node::session) and ends; nothing is retried and
// the session is neither removed nor disconnected.
void fanout_block(const std::vector<std::shared_ptr<SessionHandle>>& sessions, const consensus::Block& block,
                  const Spawner& spawn);
void stem_tx(std::shared_ptr<SessionHandle> session, const ledger::tx::Transaction& tx, const Spawner& spawn);
void fluff_tx(const std::vector<std::shared_ptr<SessionHandle>>& sessions, const ledger::tx::Transaction& tx,
              const Spawner& spawn);

}  // namespace quintaros::node
