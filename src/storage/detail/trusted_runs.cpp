/*
 * Divides the first records of a chain file into runs, decodes them on worker threads and delivers
 * them in file order. A worker claims a run number under mu_, reads and decodes without the lock,
 * then puts the result in ready_, where next() waits for the number that is due. Workers and
 * applier share one condition variable, so wake-ups go to all waiters.
 */
#include "storage/detail/trusted_runs.h"

#include <algorithm>

namespace quintaros::storage::detail {

TrustedRuns::TrustedRuns(Source source, size_t threads)
    : source_(std::move(source)), ahead_(std::max<size_t>(1, threads) + 1) {
  const auto& b = source_.bounds;
  for (size_t i = 0; i < source_.count;) {
    size_t end = i + 1;
    while (end < source_.count && end - i < kRunRecords && b.ends[end] - b.starts[i] <= kRunBytes) ++end;
    // 150 small records give runs of 64, 64 and 22; a record larger than kRunBytes still gets a
    // run of its own.
    runs_.emplace_back(i, end);
    i = end;
  }
  const size_t n = std::min(std::max<size_t>(1, threads), runs_.size());
  // Started last, as workers read runs_ without the lock and it must not change any more.
  for (size_t t = 0; t < n; ++t) workers_.emplace_back([this] { work(); });
}

TrustedRuns::~TrustedRuns() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joins the threads while the mutex and the queues they use still exist.
  workers_.clear();
}

std::optional<TrustedRuns::Run> TrustedRuns::next() {
  std::unique_lock lock(mu_);
  if (consumed_ == runs_.size()) return std::nullopt;
  cv_.wait(lock, [&] { return ready_.contains(consumed_); });
  auto node = ready_.extract(consumed_++);
  lock.unlock();
  cv_.notify_all();
  return std::move(node.mapped());
}

TrustedRuns::Run TrustedRuns::read(size_t r) const {
  const auto [first, end] = runs_[r];
  const auto& b = source_.bounds;
  Run run;
  run.first = first;
  run.blocks.resize(end - first);
  const uint64_t length = b.ends[end - 1] - b.starts[first];
  auto bytes = source_.env.read_at(source_.file, b.starts[first], length);
  if (!bytes || bytes->size() != length) return run;
  for (size_t i = first; i < end; ++i) {
    const types::ByteSpan record = types::ByteSpan(*bytes).subspan(b.starts[i] - b.starts[first], b.ends[i] - b.starts[i]);
    auto block = codec::decode_record(record, source_.format, i);
    // Later slots stay empty, so the held blocks are a prefix with one hash each.
    if (!block || block->body.hash() != block->header.body_root) break;
    run.hashes.push_back(block->hash());
    run.blocks[i - first] = std::move(*block);
  }
  count_sum_change(run);
  return run;
}

void TrustedRuns::count_sum_change(Run& run) {
  std::vector<types::Bytes32> created, spent;
  for (const auto& block : run.blocks) {
    if (!block) break;
    for (const auto& o : block->body.outputs) created.push_back(o.commit.bytes);
    for (const auto& in : block->body.inputs) spent.push_back(in.commit.bytes);
  }
  std::vector<std::optional<crypto::Point>> points;
  auto add = [&](const std::vector<types::Bytes32>& keys, bool negate) {
    points.assign(keys.size(), std::nullopt);
    crypto::Point::decode_batch(keys, points);
    for (const auto& p : points) {
      // Opposite signs let an undecodable commitment created and spent within the run cancel out.
      if (!p) run.sum_change.malformed += negate ? -1 : 1;
      else if (negate) run.sum_change.sum -= *p;
      else run.sum_change.sum += *p;
    }
  };
  add(created, false);
  add(spent, true);
}

void TrustedRuns::recycle(Run run) {
  std::lock_guard lock(mu_);
  spent_.push_back(std::move(run));
}

void TrustedRuns::work() {
  for (;;) {
    size_t r;
    std::vector<Run> spent;
    {
      std::unique_lock lock(mu_);
      // With two threads ahead_ is 3: runs 0 to 2 can be claimed at once, run 3 only after the
      // first next().
      cv_.wait(lock, [&] { return stop_ || taken_ == runs_.size() || taken_ < consumed_ + ahead_; });
      spent.swap(spent_);
      if (stop_ || taken_ == runs_.size()) return;
      r = taken_++;
    }
    // Frees recycled blocks outside the lock, so other threads need not wait for it.
    spent.clear();
    Run run = read(r);
    {
      std::lock_guard lock(mu_);
      ready_.emplace(r, std::move(run));
    }
    cv_.notify_all();
  }
}

}  // namespace quintaros::storage::detail
