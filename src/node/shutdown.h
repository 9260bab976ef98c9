// The stop request that every node thread shares.
//
// `Shutdown` is one flag, a condition variable that ends every timed wait at once when
// the stop is requested, and a registry of sockets still connecting or being served, so
// that a stop shuts them down instead of waiting for their time-outs. It is shared by
// std::shared_ptr; `request` is called once, by the node's shutdown.
//
// Thread rules: every member may be called from any thread. The registry lock and the
// wait lock are leaf locks: nothing else is taken while either is held.
//
//   while (!shutdown->wait_timeout(timings.persist_period)) { ... save ... }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "node/node_error.h"

namespace quintaros::node {

class Shutdown;

// The registration of one socket: while it lives, a stop shuts the socket down in both
// directions, so a connect, read or write blocked on it fails at once. Dropping it
// removes the registration and closes the duplicate; the caller's socket stays open.
class PendingSocket {
 public:
  PendingSocket(PendingSocket&& other) noexcept : shutdown_(std::move(other.shutdown_)), id_(other.id_) {}
  PendingSocket& operator=(PendingSocket&&) = delete;
  PendingSocket(const PendingSocket&) = delete;
  ~PendingSocket();

  uint64_t id() const { return id_; }

 private:
  friend class Shutdown;
  PendingSocket(std::shared_ptr<Shutdown> shutdown, uint64_t id) : shutdown_(std::move(shutdown)), id_(id) {}
  std::shared_ptr<Shutdown> shutdown_;
  uint64_t id_ = 0;
};

class Shutdown {
 public:
  Shutdown() = default;
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;
  // Closes the duplicates still registered.
  ~Shutdown();

  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Sleeps at most `period`; true when the stop has been requested (at once when it
  // already was). A false return is the end of the sleep, early or not.
  bool wait_timeout(std::chrono::nanoseconds period);

  // Sets the flag and wakes every waiter, then shuts down and closes every registered
  // duplicate. The flag is set under the wait lock: a waiter that has just tested it
  // false is then already waiting and is woken, never left to sleep its whole period.
  void request();

  // Registers a duplicate of `fd` (the caller keeps and owns `fd`). After the stop
  // request `fd` is shut down and the error is "node shutdown requested"; a failed
  // duplication is the system's error.
  static std::expected<PendingSocket, NodeError> track_socket(const std::shared_ptr<Shutdown>& shutdown, int fd);

  size_t pending_count() const;

 private:
  friend class PendingSocket;
  void untrack(uint64_t id);

  std::atomic<bool> requested_{false};
  std::mutex wait_lock_;
  std::condition_variable cond_;
  mutable std::mutex pending_lock_;
  std::unordered_map<uint64_t, int> pending_;
  std::atomic<uint64_t> next_id_{0};
};

}  // namespace quintaros::node
