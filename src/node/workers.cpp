/*
 * Runs tasks on threads whose end is signalled through a shared atomic, so the registry can tell
 * which threads can be joined without a long wait. A thread stores its end state last; a later
 * reap or shutdown pass moves such entries out under the lock and joins them after releasing it.
 * Closing the registry and adding to it use the same lock, so no thread is added once shutdown has
 * begun to join.
 */
#include "node/workers.h"

#include <system_error>

#include "node/log_targets.h"
#include "types/log.h"

namespace quintaros::node {

namespace {
constexpr int kRunning = 0;
constexpr int kFinished = 1;
constexpr int kAbnormal = 2;
}  // namespace

Workers::~Workers() {
  // Destroying a std::thread that is still joinable would terminate the process.
  for (auto& e : handles_)
    if (e.thread.joinable()) e.thread.detach();
}

bool Workers::spawn(Task task) {
  // This must come before the lock is taken, because reap_finished locks the same non-recursive
  // mutex.
  reap_finished();
  std::lock_guard lock(lock_);
  if (!accepting_) return false;
  // Shared between entry and thread, so a detached thread can still store its end after the
  // registry is gone.
  auto state = std::make_shared<std::atomic<int>>(kRunning);
  try {
    std::thread t([task = std::move(task), state]() mutable {
      int end = kFinished;
      try {
        task();
      } catch (...) {
        end = kAbnormal;
      }
      // Whatever the task captured goes before the thread counts as finished.
      task = nullptr;
      state->store(end, std::memory_order_release);
    });
    handles_.push_back(Entry{std::move(t), std::move(state)});
  } catch (const std::system_error& e) {
    types::log_event(types::LogLevel::Warn, kRuntimeTarget, fmt::format("cannot start a node thread: {}", e.what()));
    return false;
  }
  return true;
}

std::vector<Workers::Entry> Workers::take_finished_locked() {
  std::vector<Entry> done;
  for (size_t i = 0; i < handles_.size();) {
    if (handles_[i].state->load(std::memory_order_acquire) != kRunning) {
      done.push_back(std::move(handles_[i]));
      // The last entry fills the hole, so order is not kept and i stays put to examine the moved
      // entry. The test avoids moving the last entry onto itself.
      if (i + 1 != handles_.size()) handles_[i] = std::move(handles_.back());
      handles_.pop_back();
    } else {
      ++i;
    }
  }
  return done;
}

void Workers::reap_finished() {
  std::vector<Entry> done;
  {
    std::lock_guard lock(lock_);
    done = take_finished_locked();
  }
  for (auto& e : done) e.thread.join();
}

std::expected<void, NodeError> Workers::join_all_bounded(std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds poll) {
  {
    std::lock_guard lock(lock_);
    accepting_ = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Entry> done;
    size_t outstanding = 0;
    {
      std::lock_guard lock(lock_);
      done = take_finished_locked();
      outstanding = handles_.size();
    }
    bool abnormal = false;
    for (auto& e : done) {
      e.thread.join();
      if (e.state->load() == kAbnormal) abnormal = true;
    }
    // Tested only after the whole batch is joined, since destroying an unjoined entry would
    // terminate. Threads still running at this point remain registered.
    if (abnormal) return std::unexpected(NodeError::worker_panicked());
    if (outstanding == 0) return {};
    // The deadline is checked after a collection pass, so even a zero limit picks up threads that
    // have already ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      types::log_event(types::LogLevel::Error, kRuntimeTarget, "node shutdown deadline exceeded", {{"outstanding", outstanding}});
      return std::unexpected(NodeError::timed_out(outstanding));
    }
    std::this_thread::sleep_for(poll);
  }
}

bool Workers::accepting() const {
  std::lock_guard lock(lock_);
  return accepting_;
}

// Counts registered entries, including threads that have ended but were not reaped yet.
size_t Workers::running() const {
  std::lock_guard lock(lock_);
  return handles_.size();
}

}  // namespace quintaros::node
