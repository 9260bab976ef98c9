/*
 * Orders chain saves by ticket, with counters for the last one requested, taken and settled, all
 * under one mutex. If tickets 1 to 3 are taken together and 4 then arrives, settle(3) frees the
 * waiters of 1 to 3 and leaves 4 pending.
 */
#include "node/save_queue.h"

#include <algorithm>
#include <utility>

#include "node/shutdown.h"

namespace quintaros::node {

void SaveQueue::attach() {
  std::lock_guard g(lock_);
  attached_ = true;
}

// The wake-up matters: threads in `wait` return here though their ticket was never settled.
void SaveQueue::detach() {
  {
    std::lock_guard g(lock_);
    attached_ = false;
  }
  cond_.notify_all();
}

bool SaveQueue::attached() const {
  std::lock_guard g(lock_);
  return attached_;
}

uint64_t SaveQueue::request(AfterSave after) {
  uint64_t ticket = 0;
  {
    std::lock_guard g(lock_);
    ticket = ++requested_;
    after_.push_back(std::move(after));
  }
  cond_.notify_all();
  return ticket;
}

SaveQueue::Taken SaveQueue::take() {
  std::lock_guard g(lock_);
  // With nothing new, the last ticket is repeated and the list is empty.
  taken_ = requested_;
  return Taken{requested_, std::exchange(after_, {})};
}

bool SaveQueue::pending() const {
  std::lock_guard g(lock_);
  return requested_ > taken_;
}

void SaveQueue::settle(uint64_t upto) {
  {
    std::lock_guard g(lock_);
    // The maximum keeps a late, lower ticket from moving the mark back.
    settled_ = std::max(settled_, upto);
  }
  cond_.notify_all();
}

void SaveQueue::wait(uint64_t ticket) {
  std::unique_lock g(lock_);
  cond_.wait(g, [&] { return settled_ >= ticket || !attached_; });
}

bool SaveQueue::wait_for_request(std::chrono::steady_clock::time_point deadline, const Shutdown& shutdown) {
  std::unique_lock g(lock_);
  cond_.wait_until(g, deadline, [&] { return requested_ > taken_ || shutdown.requested(); });
  // Tests the request again, since a stop or the deadline may have ended the sleep; a request
  // waiting at the stop still gives true.
  return requested_ > taken_;
}

void SaveQueue::wake() {
  // Taken and let go so that a writer between its test of the stop flag and its sleep
  // is already asleep when the notification comes.
  { std::lock_guard g(lock_); }
  cond_.notify_all();
}

std::unique_lock<std::mutex> SaveQueue::writing() { return std::unique_lock(writer_); }

uint64_t SaveQueue::settled() const {
  std::lock_guard g(lock_);
  return settled_;
}

void SaveQueue::held_by(std::thread::id holder) { holder_.store(holder, std::memory_order_relaxed); }

bool SaveQueue::held_here() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

void SaveQueue::owe(uint64_t ticket) { owed_ = std::max(owed_, ticket); }

uint64_t SaveQueue::take_owed() { return std::exchange(owed_, 0); }

}  // namespace quintaros::node
