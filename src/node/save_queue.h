// The hand-over of chain saves from the threads that change the chain to the one thread
// that writes it (the persistence thread, persistence.h).
//
// A tip change asks for a save with the node-state lock held and leaves behind what must
// follow the save: the change's INFO line and the announce of its block. The writer
// takes every request made so far in one go, copies what the save needs under the lock,
// writes and syncs without it, then settles the requests it took and runs what they
// left, in request order. Requests made while a save runs are taken by the next one, so
// a fast download pays one sync for several pages.
//
// While no writer is attached (a node state driven directly by tests, and after the
// writer let go at the stop) the thread that changed the tip writes the save itself,
// in the same way, as it lets the node-state lock go (NodeLock): the save is owed by
// the lock's holder, which the queue knows.
//
// Thread rules: `request`, `take`, `pending`, `attach`, `detach`, `owe` and `take_owed`
// are called with the node-state lock held; `wait`, `wait_for_request` and `writing`
// never with it. The queue's own mutex is a leaf: nothing is taken while it is held.
// The writer's mutex (`writing`) is taken before the node-state lock, never after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "consensus/blocks.h"

namespace quintaros::node {

class Shutdown;

// What follows a save, once it has ended.
struct AfterSave {
  std::string note;                          // INFO line on the runtime target; empty for none
  std::optional<consensus::Block> announce;  // handed to the peers last
};

class SaveQueue {
 public:
  // Requests are served by a writer thread from now until `detach`.
  void attach();
  void detach();
  bool attached() const;

  // Asks for a save of the chain as it is now; returns the ticket `wait` takes.
  uint64_t request(AfterSave after);

  // Every request made so far: the last ticket among them (0 with none) and what they
  // left, in order.
  struct Taken {
    uint64_t upto = 0;
    std::vector<AfterSave> after;
  };
  Taken take();

  // A request is waiting to be taken.
  bool pending() const;

  // The save that held every ticket up to `upto` has ended, durable or failed.
  void settle(uint64_t upto);

  // Until the save holding `ticket` has ended, or no writer is attached any more. A
  // ticket of 0 is no wait.
  void wait(uint64_t ticket);

  // The writer's sleep: until a request is waiting, `deadline` passes or the stop is
  // requested (it wakes the queue through `wake`). True when a request is waiting.
  bool wait_for_request(std::chrono::steady_clock::time_point deadline, const Shutdown& shutdown);
  // Ends a `wait_for_request` early so that the writer sees the stop.
  void wake();

  // Held for the whole of one save, by whichever thread makes it: one writer at a time.
  [[nodiscard]] std::unique_lock<std::mutex> writing();
  // The last ticket whose save has ended.
  uint64_t settled() const;

  // The thread holding the node-state lock, kept by NodeLock as it takes and lets go of
  // it; a default id while nobody does.
  void held_by(std::thread::id holder);
  bool held_here() const;
  // A ticket whose save the lock's holder makes once it lets the lock go (the last one
  // owed wins: it covers the earlier ones); take_owed answers it, 0 for none, and clears it.
  void owe(uint64_t ticket);
  uint64_t take_owed();

 private:
  std::mutex writer_;
  std::atomic<std::thread::id> holder_{};
  uint64_t owed_ = 0;  // under the node-state lock
  mutable std::mutex lock_;
  std::condition_variable cond_;
  bool attached_ = false;
  uint64_t requested_ = 0;  // the last ticket given
  uint64_t taken_ = 0;      // the last ticket taken by a save
  uint64_t settled_ = 0;    // the last ticket whose save ended
  std::vector<AfterSave> after_;
};

}  // namespace quintaros::node
