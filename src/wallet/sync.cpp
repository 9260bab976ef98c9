#include "wallet/sync.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/genesis.h"
#include "rpc/chain_results.h"
#include "rpc/node_results.h"
#include "types/amount.h"
#include "types/fatal.h"
#include "types/json_partial.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/progress.h"
#include "wallet/page_reader.h"
#include "wallet/scan_parallel.h"
#include "wallet/send.h"
#include "wallet/text.h"

namespace quintaros::wallet {

namespace {

types::Error rpc(const RpcError& e) { return types::Error(e.message); }

// Page requests sent ahead with workers: enough that the node is always writing one.
constexpr size_t kPagesAhead = 3;

using Status = types::Partial<rpc::StatusResult>;
using S = rpc::StatusResult;

// The node must serve this wallet's chain, finished loading. Members missing or of
// another type count as absent.
Result<void> check_status(const Wallet& wallet, const Status& status, uint64_t start) {
  const std::string want_network(types::name(wallet.network()));
  const std::string want_genesis = consensus::genesis_hash(consensus::genesis_config(wallet.network())).to_string();
  if (!status.has(&S::network) || !status.has(&S::genesis))
    return std::unexpected(types::Error("node status does not name its network and genesis; cannot tell which chain it follows"));
  const S& s = status.value;
  if (s.network != want_network)
    return std::unexpected(types::Error(fmt::format(
        "the node is on {}, this wallet is on {}. Point the wallet at a {} node (--rpc) or open it with --network {}",
        s.network, want_network, want_network, s.network)));
  if (s.genesis != want_genesis)
    return std::unexpected(types::Error(fmt::format(
        "the node follows another {} chain: its genesis is {}, this wallet's is {}. Point the wallet at a node of "
        "its own chain",
        want_network, short_text(s.genesis), short_text(want_genesis))));
  if (s.loading)
    return std::unexpected(types::Error("the node is still loading its chain from disk; try again when it has finished"));
  // A prune height that is not a number reads as 0, below every start.
  if (s.pruned && start < s.prune_height)
    return std::unexpected(types::Error(fmt::format(
        "node is pruned; bodies start at height {}. Cannot scan from {}. Point the wallet at an archive node (a "
        "seed) or the light API",
        s.prune_height, start)));
  return {};
}

// A page reply in the node's compact form is read straight into blocks; another shape
// of the usual reply (white space, escapes, ...) by the record reader; anything else (an
// "error" that is no text, a repeated key, ...) takes the generic path. All three give
// the same answers.
Result<std::vector<consensus::Block>> read_page(const std::string& line) {
  auto fast = read_page_compact(line);
  if (!fast) {
    if (auto general = types::from_json<PageReply>(line)) fast = std::move(*general);
  }
  if (fast) {
    if (fast->error) return std::unexpected(types::Error(fmt::format("node error: {}", *fast->error)));
    if (fast->result) return std::move(*fast->result);
  }
  auto value = parse_reply(line);
  if (!value) return std::unexpected(rpc(value.error()));
  auto blocks = types::from_json_any<std::vector<consensus::Block>>(*value);
  if (!blocks) return std::unexpected(types::Error(blocks.error().to_string()));
  return std::move(*blocks);
}

// What the checks after paging need of a run whose blocks went to the receive test.
struct Fetched {
  size_t blocks = 0;
  bool reorganised = false;  // a block did not link to the one before it
  uint64_t first_height = 0;
  types::Hash256 first_hash;
  uint64_t last_height = 0;
};

// Pages from `start` to the node's tip, each handed to `pipeline` once it is checked, so
// that the receive test of one page runs while the next is fetched.
//
// With workers, reading is spread too: a reply's blocks are counted (a walk over its
// brackets) and a worker reads it while later pages are fetched. Pages are
// checked, and handed on, strictly in order, and the first failure in page order is the
// answer (a later page's fetch failure waits for the pages before it), so the outcome is
// the one-page-at-a-time one; a failure or a break in the links only means that a few
// pages past it were fetched in vain.
//
// `tip` is the node's tip height before paging, when it named one.
// `progress`, when set, is told after each page accepted, with the blocks from `start` to
// `tip` as the total.
struct Progress {
  types::ProgressMeter meter;
  std::FILE* out;
  uint64_t total;
};

Result<Fetched> fetch_run(const NodeClient& node, uint64_t start, std::optional<uint64_t> tip, ReceivePipeline& pipeline,
                          Progress* progress) {
  Fetched run;
  types::Hash256 last_hash;  // of the run's last block so far

  // The page read from `from`, checked and handed on; false when a block does not link.
  auto accept = [&](uint64_t from, std::vector<consensus::Block>& blocks) -> Result<bool> {
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      if (i == kPageLimit) return std::unexpected(types::Error("node returned more than 128 blocks in one RPC page"));
      if (b.header.height != from + i)
        return std::unexpected(
            types::Error(fmt::format("non-contiguous RPC block page: expected height {}, got {}", from + i, b.header.height)));
      if (from + i == UINT64_MAX) return std::unexpected(types::Error("RPC block height overflow"));
      if ((i > 0 || run.blocks > 0) && b.header.prev_hash != last_hash) {
        run.reorganised = true;
        return false;
      }
      last_hash = b.hash();
      if (i == 0 && run.blocks == 0) {
        run.first_height = b.header.height;
        run.first_hash = last_hash;
      }
    }
    run.blocks += blocks.size();
    run.last_height = blocks.back().header.height;
    pipeline.add(std::move(blocks));
    if (progress != nullptr) {
      if (auto line = progress->meter.update(run.blocks, progress->total)) {
        fmt::print(progress->out, "{}\n", *line);
        std::fflush(progress->out);
      }
    }
    return true;
  };

  struct Read {
    Result<std::vector<consensus::Block>> blocks = std::vector<consensus::Block>{};
    std::string line;  // the reply's buffer, for the next fetch
  };
  struct InFlight {
    uint64_t from;
    size_t count;
    std::future<Read> read;
  };
  std::deque<InFlight> in_flight;
  std::vector<std::string> spare;  // reply buffers: a megabyte is not allocated per page
  const size_t max_in_flight = 2 * pipeline.workers();
  auto spare_line = [&] {
    std::string line;
    if (!spare.empty()) {
      line = std::move(spare.back());
      spare.pop_back();
    }
    return line;
  };

  auto settle_oldest = [&]() -> Result<bool> {
    InFlight f = std::move(in_flight.front());
    in_flight.pop_front();
    Read r = f.read.get();
    spare.push_back(std::move(r.line));
    if (!r.blocks) return std::unexpected(r.blocks.error());
    if (r.blocks->size() != f.count) types::fatal("a page reply was counted and read as different numbers of blocks");
    return accept(f.from, *r.blocks);
  };
  auto settle_all = [&]() -> Result<bool> {
    while (!in_flight.empty()) {
      auto ok = settle_oldest();
      if (!ok || !*ok) return ok;
    }
    return true;
  };

  // With workers, a few page requests are sent ahead, each on a connection of its own,
  // so that the node writes later pages while this thread takes the earlier ones. Where
  // such a page starts is a guess (the last page's length past the one before); a page
  // is used only when it starts where the pages before it end, so what is used is what
  // one request after another would have fetched, and a wrong guess costs a request.
  struct Fetch {
    RpcResult<void> got;
    std::string line;
    std::optional<size_t> count;  // of a plain page reply, counted on the fetch's thread
  };
  struct Ahead {
    uint64_t from;
    std::future<Fetch> reply;
  };
  const size_t pages_ahead = pipeline.workers() > 0 ? kPagesAhead : 0;
  std::deque<Ahead> ahead;
  std::vector<std::future<Fetch>> dropped;  // sent from a wrong guess, until they end
  uint64_t guess = start;
  uint64_t stride = kPageLimit;
  auto fetch = [&node](uint64_t at, std::string line) {
    Fetch f;
    f.got = node.call_line_into("get_blocks", types::JsonAny::object({{"from", at}, {"limit", kPageLimit}}), line);
    if (f.got) f.count = count_page_blocks(line);
    f.line = std::move(line);
    return f;
  };
  // Past the tip the node named before paging, nothing is asked ahead: only the page
  // that follows the last one is.
  auto send_ahead = [&] {
    while (ahead.size() < pages_ahead && (ahead.empty() || (tip && guess <= *tip))) {
      ahead.push_back({guess, std::async(std::launch::async, fetch, guess, spare_line())});
      if (guess > UINT64_MAX - stride) break;
      guess += stride;
    }
  };

  uint64_t from = start;
  for (;;) {
    Fetch got;
    if (pages_ahead > 0) {
      std::erase_if(dropped, [](const std::future<Fetch>& d) {
        return d.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
      if (!ahead.empty() && ahead.front().from != from) {
        for (auto& a : ahead) dropped.push_back(std::move(a.reply));
        ahead.clear();
      }
      if (ahead.empty()) guess = from;
      send_ahead();
      got = ahead.front().reply.get();
      ahead.pop_front();
    } else {
      got.line = spare_line();
      got.got = node.call_line_into("get_blocks", types::JsonAny::object({{"from", from}, {"limit", kPageLimit}}), got.line);
    }
    std::string line = std::move(got.line);
    if (!got.got) {
      auto earlier = settle_all();
      if (!earlier) return std::unexpected(earlier.error());
      if (!*earlier) return run;
      return std::unexpected(rpc(got.got.error()));
    }
    const auto count = got.count;
    if (count && *count > 0 && *count <= UINT64_MAX - from) {
      auto task = std::make_shared<std::packaged_task<Read()>>([l = std::move(line)]() mutable {
        Read r;
        r.blocks = read_page(l);
        r.line = std::move(l);
        return r;
      });
      in_flight.push_back({from, *count, task->get_future()});
      pipeline.run_first([task] { (*task)(); });
      from += *count;
      stride = *count;
      // Pages already read are checked now; past a few in flight, the oldest is awaited.
      while (!in_flight.empty() && (in_flight.size() > max_in_flight ||
                                    in_flight.front().read.wait_for(std::chrono::seconds(0)) ==
                                        std::future_status::ready)) {
        auto ok = settle_oldest();
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return run;
      }
      continue;
    }
    // Read here, after every page before it: the last (empty) page, a reply that is not
    // a plain page, or no workers to read on.
    auto earlier = settle_all();
    if (!earlier) return std::unexpected(earlier.error());
    if (!*earlier) return run;
    auto blocks = read_page(line);
    spare.push_back(std::move(line));
    if (!blocks) return std::unexpected(blocks.error());
    if (blocks->empty()) return run;
    const size_t n = blocks->size();
    auto ok = accept(from, *blocks);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return run;
    from += n;
  }
}

bool holds_scan_state(const WalletFile& f) {
  return f.scanned_to > f.birth_height || !f.outputs.empty() || !f.history.empty() || !f.reserved.empty();
}

// The run's heights rise by one from block to block: paging checked them.
Result<void> check_anchor(const WalletFile& f, const Fetched& run) {
  if (!f.scanned_tip.empty()) {
    if (run.first_height == f.scanned_to) {
      const std::string hash = run.first_hash.to_string();
      if (hash != f.scanned_tip)
        return std::unexpected(types::Error(fmt::format(
            "the chain changed below the scan position: block {} is now {}, this wallet last saw {}. Preserve a "
            "backup and reconcile the wallet before sending.",
            f.scanned_to, short_text(hash), short_text(f.scanned_tip))));
    }
    return {};
  }
  if (!holds_scan_state(f)) return {};
  bool ok = run.first_height == 0 || run.first_height == f.birth_height;
  ok = ok && run.last_height >= f.scanned_to;
  for (const auto& o : f.outputs) ok = ok && run.last_height >= o.height;
  if (!ok)
    return std::unexpected(types::Error(
        "Wallet scan history has no canonical block anchor. An incremental page cannot validate old observations; "
        "preserve a backup and rebuild the scan."));
  return {};
}

}  // namespace

Result<uint32_t> sync(Wallet& wallet, const NodeClient& node, uint64_t start_height, SyncOptions options) {
  uint64_t start = start_height;
  for (int attempt = 0;; ++attempt) {
    auto reply = node.call("status", types::JsonAny::object({}));
    if (!reply) return std::unexpected(rpc(reply.error()));
    const Status status = types::read_partial<S>(*reply);
    if (auto ok = check_status(wallet, status, start); !ok) return std::unexpected(ok.error());
    // The receive test runs on the pages as they arrive; a run that fails a check or is
    // abandoned drops its findings unused with the pipeline.
    ReceivePipeline pipeline(wallet.keys(), owned_commitments(wallet.file()), options.thread_limit);
    std::optional<Progress> progress;
    if (options.progress != nullptr && options.clock != nullptr) {
      // A node that names no tip, or one below the start, gives a count without a total.
      uint64_t total = 0;
      if (const uint64_t height = status.value.tip_height; status.has(&S::tip_height)) {
        if (height >= start && height != UINT64_MAX) total = height - start + 1;
      }
      progress.emplace(Progress{types::ProgressMeter(*options.clock, "syncing", "blocks"), options.progress, total});
      progress->meter.update(0, total);  // the rate counts from here
    }
    std::optional<uint64_t> tip;
    if (status.has(&S::tip_height)) tip = status.value.tip_height;
    auto run = fetch_run(node, start, tip, pipeline, progress ? &*progress : nullptr);
    if (!run) return std::unexpected(run.error());
    if (run->reorganised) {
      if (attempt == kReorgRetries)
        return std::unexpected(types::Error(fmt::format(
            "the chain kept changing while the wallet read it ({} reorganisations in a row); nothing was recorded. "
            "Try again when the node has settled",
            kReorgRetries + 1)));
      // From the birth height the whole history is read again, so the scan can undo what
      // the abandoned branch showed.
      start = std::min(start, wallet.file().birth_height);
      continue;
    }
    if (run->blocks == 0) return 0u;
    const auto tested = pipeline.finish();
    Result<uint32_t> found = 0u;
    {
      auto guard = wallet.lock();
      if (!guard) return std::unexpected(guard.error());
      if (auto ok = check_anchor(wallet.file(), *run); !ok) return std::unexpected(ok.error());
      found = scan_blocks_found(wallet, tested.blocks, tested.found);
    }
    if (!found) return found;
    std::set<Commitment> spent;
    for (const auto& b : tested.blocks)
      for (const auto& in : b.body.inputs) spent.insert(in.commit);
    if (auto offered = resubmit_pending(wallet, node, spent, run->last_height, options.notices); !offered)
      return std::unexpected(offered.error());
    return found;
  }
}

uint64_t follow_start(const WalletFile& f) {
  const uint64_t back = f.scanned_to < kFollowOverlap ? 0 : f.scanned_to - kFollowOverlap;
  return std::max(back, f.birth_height);
}

Result<void> follow(Wallet& wallet, const NodeClient& node, std::FILE* out, SyncOptions options) {
  auto first = sync(wallet, node, wallet.file().birth_height, options);
  if (!first) return std::unexpected(first.error());
  fmt::print(out, "initial scan... {} new output(s), height {}\n", *first, wallet.file().scanned_to);
  fmt::print(out, "balance........ {}\n", types::Amount{wallet.balance()});
  fmt::print(out, "following tip \u2014 Ctrl+C to stop\n");
  std::fflush(out);

  RpcTimeouts timeouts = node.timeouts();
  timeouts.receive = std::chrono::milliseconds(0);
  auto conn = RpcConnection::open(node.address(), timeouts);
  if (!conn) return std::unexpected(rpc(conn.error()));
  const std::string line = request_line(
      "scan_subscribe", types::JsonAny::object({{"from", wallet.file().scanned_to}, {"limit", 256}}), node.env());
  if (auto w = conn->write_all(line); !w) return std::unexpected(rpc(w.error()));
  LineReader reader(*conn);
  for (;;) {
    auto got = reader.read_rpc_line();
    if (!got) return std::unexpected(rpc(got.error()));
    if (!*got) return {};
    auto msg = rpc::read_reply(types::trim_white_space(**got));
    if (!msg) return std::unexpected(types::Error(fmt::format("bad response from node: {}", msg.error())));
    if (!msg->object) continue;
    if (const auto text = msg->error ? msg->error->as_string() : std::nullopt)
      return std::unexpected(types::Error(fmt::format("node error: {}", *text)));
    const auto& result = msg->result;
    if (!result) continue;
    // A heartbeat says only where the next chunk starts; a chunk means the tip moved.
    using C = rpc::ScanChunk;
    const auto chunk = types::read_partial<C>(*result, &C::heartbeat, &C::tip_height);
    if (chunk.value.heartbeat) continue;
    const uint64_t tip = chunk.value.tip_height.value_or(0);
    auto found = sync(wallet, node, follow_start(wallet.file()), options);
    if (!found) return std::unexpected(found.error());
    if (*found != 0) {
      fmt::print(out, "height {}  +{} output(s)  balance {}\n", tip, *found, types::Amount{wallet.balance()});
      std::fflush(out);
    }
  }
}

}  // namespace quintaros::wallet
