/*
 * Writes to single peers and relays payloads to groups of them. Each send holds the session's
 * stream lock across one whole write and hands the write's result back. The relay functions at the
 * end wrap a send in a task and give it to the spawner, so a failure is seen only in the log, not
 * by whoever asked for the relay.
 */
#include "node/peers/session_pool.h"

#include <fmt/format.h>

#include "node/log_targets.h"
#include "p2p/codec.h"
#include "p2p/dialogue.h"
#include "types/log.h"

namespace quintaros::node {

net::NetResult SessionHandle::send(const p2p::PeerMsg& msg) const {
  std::lock_guard lock(stream_->lock);
  return p2p::write_msg_mode(stream_->fd.get(), msg, compact_);
}

net::NetResult SessionHandle::send(const p2p::BorrowedBlocks& msg) const {
  std::lock_guard lock(stream_->lock);
  return p2p::write_msg_mode(stream_->fd.get(), msg, compact_);
}

// The bytes go out as given: compact_ is not consulted and no newline is added, so a line lacking
// one would run into the next message.
net::NetResult SessionHandle::send_line(std::string_view line) const {
  std::lock_guard lock(stream_->lock);
  return net::write_all(stream_->fd.get(), line);
}

net::NetResult SessionHandle::send_tx(const ledger::tx::Transaction& tx) const {
  std::lock_guard lock(stream_->lock);
  return p2p::broadcast_tx_mode(stream_->fd.get(), tx, compact_);
}

net::NetResult SessionHandle::send_block(const consensus::Block& block) const {
  std::lock_guard lock(stream_->lock);
  return p2p::broadcast_block_mode(stream_->fd.get(), block, compact_);
}

void SessionHandle::disconnect() const {
  // No stream lock: a writer blocked on a stalled peer holds it, and the shutdown is
  // what ends that write.
  net::shutdown_both(stream_->fd.get());
}


void fanout_block(const std::vector<std::shared_ptr<SessionHandle>>& sessions, const consensus::Block& block,
                  const Spawner& spawn) {
  for (const auto& s : sessions) {
    // The task holds its own handle and block because it may run after the caller's vector and
    // block are gone. The handle also keeps the descriptor open if the pool drops the session
    // meanwhile.
    spawn([s, block]() {
      if (auto sent = s->send_block(block); !sent) log_debug(fmt::format("session {} block send: {}", s->key(), sent.error()), kSessionTarget);
    });
  }
}

void stem_tx(std::shared_ptr<SessionHandle> session, const ledger::tx::Transaction& tx, const Spawner& spawn) {
  // The handle is moved into the task, the transaction copied.
  spawn([s = std::move(session), tx]() {
    if (auto sent = s->send_tx(tx); !sent) log_debug(fmt::format("session {} stem send: {}", s->key(), sent.error()), kSessionTarget);
  });
}

// An empty session list starts no task.
void fluff_tx(const std::vector<std::shared_ptr<SessionHandle>>& sessions, const ledger::tx::Transaction& tx,
              const Spawner& spawn) {
  for (const auto& s : sessions) {
    spawn([s, tx]() {
      if (auto sent = s->send_tx(tx); !sent) log_debug(fmt::format("session {} tx send: {}", s->key(), sent.error()), kSessionTarget);
    });
  }
}

}  // namespace quintaros::node
