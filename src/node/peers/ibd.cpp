#include "node/peers/ibd.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "consensus/run_verdicts.h"
#include "node/log_targets.h"
#include "node/peers/reorg_fetch.h"
#include "p2p/messages.h"
#include "types/log.h"
#include "types/processors.h"

namespace quintaros::node {

namespace {

constexpr uint64_t kWindow = 4 * kBlockPage;
constexpr size_t kMaxBatches = 8;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// next_ibd_request for a chain whose next height is `next`.
uint64_t ibd_request_at(NodeInner& inner, uint64_t next) {
  inner.ibd_next = std::max(inner.ibd_next, next);
  if (inner.ibd_next < sat_add(next, kWindow)) {
    const uint64_t start = inner.ibd_next;
    inner.ibd_next = sat_add(inner.ibd_next, kBlockPage);
    return start;
  }
  return next;
}

}  // namespace

uint64_t next_ibd_request(NodeInner& inner) { return ibd_request_at(inner, inner.chain.next_height()); }

consensus::RunVerdicts precheck_ibd_page(const std::vector<consensus::Block>& blocks,
                                         const consensus::RunInputs& inputs) {
  static std::mutex one_page_at_a_time;
  std::lock_guard lock(one_page_at_a_time);
  return consensus::check_run(blocks, inputs, types::processor_count());
}

net::NetResult send_get_blocks(const SessionHandle& session, uint64_t from) {
  return session.send(p2p::PeerMsg{p2p::GetBlocks{from, kBlockPage}});
}

net::NetResult PagePipeline::applied() {
  if (thread_.joinable()) thread_.join();
  return std::exchange(result_, net::NetResult{});
}

net::NetResult PagePipeline::settle() {
  auto result = applied();
  // A check whose page never reached an apply (the session ended first).
  if (checked_.valid()) checked_.wait();
  return result;
}

std::shared_future<void> PagePipeline::check(std::function<void()> check) {
  if (checked_.valid()) checked_.wait();
  checked_ = std::async(std::launch::async, std::move(check)).share();
  return checked_;
}

void PagePipeline::start(std::function<net::NetResult()> step) {
  (void)applied();
  thread_ = std::thread([this, step = std::move(step)] { result_ = step(); });
}

namespace {

// The page step under the lock, with the page's verdicts made. `asked`: the next height
// whose page was already asked for, before the apply, as the page's successor.
net::NetResult apply_page(const ThreadJob& job, const SessionHandle& session, const std::string& peer_addr,
                          uint64_t peer_height, std::vector<consensus::Block> blocks, consensus::RunVerdicts verdicts,
                          std::optional<uint64_t> asked) {
  const NodeRef& node = job.node;
  const size_t n = blocks.size();
  NodeLock lock(*node);
  NodeInner& inner = node->inner;
  const uint64_t now = inner.now();
  uint64_t next = inner.chain.next_height();
  uint64_t first = blocks.front().header.height;
  const uint64_t last = blocks.back().header.height;
  // Blocks that reached us another way meanwhile (a single block, another session's
  // page) are dropped from the front, so the rest of the page still applies.
  if (first < next && last >= next) {
    const auto held = static_cast<std::ptrdiff_t>(next - first);
    blocks.erase(blocks.begin(), blocks.begin() + held);
    verdicts.drop_front(static_cast<size_t>(held));
    first = next;
  }

  if (first > next) {
    inner.ibd_batches.insert_or_assign(first, IbdBatch{std::move(blocks), std::move(verdicts)});
    while (inner.ibd_batches.size() > kMaxBatches) inner.ibd_batches.erase(std::prev(inner.ibd_batches.end()));
    if (peer_height < inner.chain.next_height()) return {};
    const uint64_t from = next_ibd_request(inner);
    lock.unlock();
    return send_get_blocks(session, from);
  }
  if (last < next) {
    // Nothing new here, but this page was the session's paging: it goes on from our
    // next height rather than leaving the rest to single blocks. One request for one
    // answer, so the pages in flight do not multiply.
    if (peer_height < next) return {};
    lock.unlock();
    return send_get_blocks(session, next);
  }

  const auto tip_before = inner.chain.tip_hash();
  const uint64_t start = next;
  size_t applied = inner.chain.try_ingest_blocks_checked(std::move(blocks), std::move(verdicts), now).value_or(0);
  for (;;) {
    auto it = inner.ibd_batches.find(inner.chain.next_height());
    if (it == inner.ibd_batches.end()) break;
    IbdBatch batch = std::move(it->second);
    inner.ibd_batches.erase(it);
    auto more = inner.chain.try_ingest_blocks_checked(std::move(batch.blocks), std::move(batch.verdicts), now);
    if (!more) break;
    applied += *more;
  }
  next = inner.chain.next_height();
  inner.ibd_next = std::max(inner.ibd_next, next);

  if (applied > 0) {
    // What the new blocks carry, or spend from under it, leaves the pool.
    const auto added = inner.chain.blocks_from(start, applied);
    inner.adopt_tip(TipChange{.applied = added,
                              .served_by = session.key(),
                              .expire_pool_at = now,
                              .note = fmt::format("extended +{} from {}", applied, peer_addr)});
    next = inner.chain.next_height();
    if (peer_height < next) return {};
    if (asked == next) return {};
    uint64_t from = next;
    if (n == kBlockPage) {
      from = next_ibd_request(inner);
    } else {
      types::log_event(types::LogLevel::Debug, kRuntimeTarget, fmt::format("short IBD response; request successor {}", next));
      inner.ibd_next = sat_add(next, kBlockPage);
    }
    lock.unlock();
    return send_get_blocks(session, from);
  }
  if (first == next && inner.chain.tip_hash() == tip_before && peer_height >= next) {
    // The stall stands for the fetch it kicks; with no fetch there is nothing to wait for.
    if (!inner.fork_stall_holds(now) || !inner.stall_shown) inner.note_fork_stall(false);
    lock.unlock();
    if (!kick_reorg_fetch(job, session)) {
      lock.lock();
      inner.end_unshown_stall();
    }
  }
  return {};
}

// The verdicts of a page that reaches past the chain's tip, made without the lock; none
// for a page the chain already holds. `before`: the keys of the page still applied, for
// inputs that spend its outputs (the apply checks each such key against the ledger).
consensus::RunVerdicts check_page(const NodeRef& node, const std::vector<consensus::Block>& blocks,
                                  const PagePipeline::PageKeys* before = nullptr) {
  consensus::RunInputs inputs;
  {
    NodeLock lock(*node);
    if (blocks.back().header.height < node->inner.chain.next_height()) return {};
    inputs = consensus::run_inputs(node->inner.chain, blocks);
  }
  if (before) {
    for (const auto& b : blocks) {
      for (const auto& input : b.body.inputs) {
        if (auto it = before->find(input.commit.bytes); it != before->end()) inputs.held_keys.emplace(*it);
      }
    }
  }
  return precheck_ibd_page(blocks, inputs);
}

std::shared_ptr<const PagePipeline::PageKeys> keys_of(const std::vector<consensus::Block>& blocks) {
  auto keys = std::make_shared<PagePipeline::PageKeys>();
  for (const auto& b : blocks) {
    for (const auto& o : b.body.outputs) keys->emplace(o.commit.bytes, o.output_pk);
  }
  return keys;
}

// A page between its check and its apply.
struct CheckedPage {
  std::vector<consensus::Block> blocks;
  consensus::RunVerdicts verdicts;
};

}  // namespace

net::NetResult ibd_page_step(const ThreadJob& job, const SessionHandle& session, const std::string& peer_addr,
                             uint64_t peer_height, std::vector<consensus::Block> blocks, PagePipeline* pipeline) {
  const NodeRef& node = job.node;
  const size_t n = blocks.size();
  if (n > kBlockPage) return std::unexpected(net::NetError::invalid_data("peer sent an oversized block batch"));
  if (n == 0) return {};
  if (!pipeline) {
    auto verdicts = check_page(node, blocks);
    return apply_page(job, session, peer_addr, peer_height, std::move(blocks), std::move(verdicts), std::nullopt);
  }
  // The check overlaps the apply of the page before; the page stays in place meanwhile.
  auto before = pipeline->exchange_keys(keys_of(blocks));
  auto page = std::make_shared<CheckedPage>(CheckedPage{std::move(blocks), {}});
  auto checked = pipeline->check([node, page, before = std::move(before)] {
    page->verdicts = check_page(node, page->blocks, before.get());
  });
  if (auto applied = pipeline->applied(); !applied) return applied;
  const std::vector<consensus::Block>& held = page->blocks;
  // A page that continues the chain is followed by the request its apply would make
  // once every block of it is applied; made now, the next page is on its way while this
  // one is applied. An apply that ends elsewhere asks as it would have.
  std::optional<uint64_t> asked;
  uint64_t from = 0;
  {
    NodeLock lock(*node);
    NodeInner& inner = node->inner;
    const uint64_t next = inner.chain.next_height();
    const uint64_t last = held.back().header.height;
    if (held.front().header.height <= next && last >= next && last < UINT64_MAX && peer_height > last) {
      asked = last + 1;
      if (n == kBlockPage) {
        from = ibd_request_at(inner, *asked);
      } else {
        from = *asked;
        inner.ibd_next = sat_add(*asked, kBlockPage);
      }
    }
  }
  if (asked) {
    if (n < kBlockPage) {
      types::log_event(types::LogLevel::Debug, kRuntimeTarget, fmt::format("short IBD response; request successor {}", *asked));
    }
    if (auto sent = send_get_blocks(session, from); !sent) return sent;
  }
  pipeline->start([=, &session, checked = std::move(checked)] {
    checked.wait();
    return apply_page(job, session, peer_addr, peer_height, std::move(page->blocks), std::move(page->verdicts), asked);
  });
  return {};
}

}  // namespace quintaros::node
