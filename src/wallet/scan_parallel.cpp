/*
 * Runs the receive test on several threads and stores each finding at its output's own index, so
 * the result does not depend on which thread did the work. `receive_all` handles a run that is
 * complete, while the pipeline accepts pages as they arrive, cuts them into chunks for its workers
 * and joins the pages in order of arrival in `finish`. The queues and the closed flag are shared
 * under `mu_`. The list of pages is touched outside that lock, so `add` and `finish` must not
 * overlap.
 */
#include "wallet/scan_parallel.h"

#include <algorithm>
#include <atomic>

#include "crypto/ristretto.h"

namespace quintaros::wallet {

namespace {

// Work is handed out in chunks so that threads stay busy whatever the mix of outputs;
// a chunk of foreign outputs is a few milliseconds of one core.
constexpr size_t kChunk = 64;

// S = s·B, once per scan, so that no output pays for decoding it.
crypto::Point spend_key_of(const crypto::WalletKeys& keys) { return crypto::mul_base(keys.spend_secret()); }

// found[i] for outputs[begin, end) not yet known, scanned together.
void scan_chunk(const crypto::WalletKeys& keys, const crypto::Point& spend_key,
                std::span<const crypto::Output* const> outputs, const std::set<Commitment>& known, size_t begin,
                size_t end, std::span<Finding> found) {
  std::vector<const crypto::Output*> fresh;
  // Maps the shortened list back to the full one. If output 1 of 0 to 3 is known, `at` is 0, 2, 3
  // and results[1] goes to found[2]; found[1] keeps its default.
  std::vector<size_t> at;
  for (size_t i = begin; i < end; ++i) {
    if (known.contains(outputs[i]->commit)) continue;
    fresh.push_back(outputs[i]);
    at.push_back(i);
  }
  std::vector<Finding> results(fresh.size());
  crypto::stealth::scan_outputs(keys.scan_secret(), spend_key, fresh, results);
  for (size_t k = 0; k < at.size(); ++k) found[at[k]] = std::move(results[k]);
}

}  // namespace

std::set<Commitment> owned_commitments(const WalletFile& f) {
  std::set<Commitment> known;
  for (const OwnedOutput& o : f.outputs) known.insert(o.commit);
  return known;
}

std::vector<Finding> receive_all(const crypto::WalletKeys& keys, std::span<const consensus::Block> blocks,
                                 const std::set<Commitment>& known, size_t thread_limit) {
  std::vector<const crypto::Output*> outputs;
  for (const auto& b : blocks)
    for (const auto& o : b.body.outputs) outputs.push_back(&o);
  std::vector<Finding> found(outputs.size());
  const crypto::Point spend_key = spend_key_of(keys);

  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Each call claims a separate range, so threads write different elements of `found` without
      // a lock. For 150 outputs the starts are 0, 64 and 128, the last chunk ends at 150, and a
      // start of 192 ends the loop.
      const size_t begin = next.fetch_add(kChunk);
      if (begin >= outputs.size()) return;
      scan_chunk(keys, spend_key, outputs, known, begin, std::min(outputs.size(), begin + kChunk), found);
    }
  };
  // No more threads than chunks: 150 outputs make (150 + 63) / 64 = 3, so a limit of 8 gives two
  // pool threads and the caller. A limit of 0 or an empty run still gives one.
  const size_t threads = std::max<size_t>(1, std::min(thread_limit, (outputs.size() + kChunk - 1) / kChunk));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return found;
}

ReceivePipeline::ReceivePipeline(const crypto::WalletKeys& keys, std::set<Commitment> known, size_t thread_limit)
    : keys_(keys), known_(std::move(known)), spend_key_(spend_key_of(keys)) {
  // The thread that calls `finish` counts towards the limit. With a limit of 1 no worker starts,
  // and the chunks wait until `finish`.
  for (size_t t = 1; t < thread_limit; ++t) workers_.emplace_back([this] { drain(true); });
}

// Dropping the pipeline before `finish` discards queued work, but a chunk already being tested is
// completed and joined before its page is freed.
ReceivePipeline::~ReceivePipeline() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    jobs_.clear();
  }
  more_.notify_all();
  for (auto& t : workers_) t.join();
}

void ReceivePipeline::add(std::vector<consensus::Block> blocks) {
  // Chunks hold a raw pointer to the page, so it lives on the heap, where its address stays the
  // same as `pages_` grows.
  auto page = std::make_unique<Page>();
  page->blocks = std::move(blocks);
  for (const auto& b : page->blocks)
    for (const auto& o : b.body.outputs) page->outputs.push_back(&o);
  page->found.resize(page->outputs.size());
  Page* p = page.get();
  pages_.push_back(std::move(page));
  // The page is already listed, so its blocks still appear in the run although there is nothing to
  // test.
  if (p->outputs.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (size_t begin = 0; begin < p->outputs.size(); begin += kChunk)
      queue_.push_back({p, begin, std::min(p->outputs.size(), begin + kChunk)});
  }
  more_.notify_all();
}

void ReceivePipeline::run_first(std::function<void()> job) {
  // Without workers a queued job would sit until `finish`, so the caller runs it at once.
  if (workers_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  more_.notify_one();
}

// Jobs go ahead of chunks. When waiting, it returns false only once the pipeline is closed and
// both queues are empty, so closing does not drop queued work; otherwise it returns false as soon
// as both are empty.
bool ReceivePipeline::take(std::function<void()>& job, Chunk& chunk, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) more_.wait(lock, [&] { return closed_ || !queue_.empty() || !jobs_.empty(); });
  if (!jobs_.empty()) {
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }
  if (queue_.empty()) return false;
  chunk = queue_.front();
  queue_.pop_front();
  return true;
}

void ReceivePipeline::test(const Chunk& chunk) {
  Page& page = *chunk.page;
  scan_chunk(keys_, spend_key_, page.outputs, known_, chunk.begin, chunk.end, page.found);
}

void ReceivePipeline::drain(bool wait) {
  std::function<void()> job;
  Chunk chunk{};
  while (take(job, chunk, wait)) {
    if (job) {
      job();
      // `take` leaves `job` untouched when it hands out a chunk, so a job left here would run
      // again and that chunk would be lost.
      job = nullptr;
    } else {
      test(chunk);
    }
  }
}

ReceivePipeline::Run ReceivePipeline::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  more_.notify_all();
  drain(false);
  // The drain above ends when the queues are empty, but workers may still be writing findings; the
  // pages may be read only after the join. Clearing the list then keeps the destructor from
  // joining again.
  for (auto& t : workers_) t.join();
  workers_.clear();

  Run run;
  size_t blocks = 0, outputs = 0;
  for (const auto& p : pages_) {
    blocks += p->blocks.size();
    outputs += p->found.size();
  }
  run.blocks.reserve(blocks);
  run.found.reserve(outputs);
  // Blocks and findings are appended in the same page order, which keeps the match by position
  // that `scan_blocks_found` depends on.
  for (auto& p : pages_) {
    std::move(p->blocks.begin(), p->blocks.end(), std::back_inserter(run.blocks));
    std::move(p->found.begin(), p->found.end(), std::back_inserter(run.found));
  }
  pages_.clear();
  return run;
}

}  // namespace quintaros::wallet
