// The registry of node threads. Every node thread, long-lived or a short relay task,
// starts through `Workers::spawn`; at shutdown `join_all_bounded` stops accepting and
// joins what runs within a deadline.
//
// A task that throws is this runtime's "ended abnormally": the exception is caught at
// the thread's top, the thread ends and the registry remembers it. Nothing else may
// end a node thread early.
//
// Thread rules: every member may be called from any thread; the registry lock is held
// only to append, remove or close, never while a thread is joined. `spawn` may be
// called with the node-state lock held; the node-state lock is never taken under the
// registry lock.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "node/node_error.h"

namespace quintaros::node {

class Workers {
 public:
  using Task = std::move_only_function<void()>;

  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Threads still registered are detached: a failed shutdown may leave them running.
  ~Workers();

  // Reaps finished threads, then starts `task` on a new thread while the registry still
  // accepts. Once joining has begun (or when the system refuses a thread) the task is
  // dropped unrun, releasing what it captured, and the answer is false.
  bool spawn(Task task);

  // Joins and forgets every thread that has ended; never blocks on a running one. A
  // thread that ended abnormally is dropped silently.
  void reap_finished();

  // Stops accepting, then joins every thread, looking every `poll`. Fails with "node
  // worker panicked during shutdown" when a joined thread ended abnormally, and after
  // the ERROR event "node shutdown deadline exceeded" with "node shutdown timed out with
  // {} workers running" when threads still run at the deadline.
  std::expected<void, NodeError> join_all_bounded(std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll = std::chrono::milliseconds(25));

  bool accepting() const;
  size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<int>> state;  // 0 running, 1 finished, 2 ended abnormally
  };
  // Moves the finished entries out (under the lock).
  std::vector<Entry> take_finished_locked();

  mutable std::mutex lock_;
  std::vector<Entry> handles_;
  bool accepting_ = true;
};

}  // namespace quintaros::node
