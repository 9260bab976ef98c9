#include "node/persistence.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "node/chain_load.h"
#include "node/miner.h"
#include "node/node_fixture.h"
#include "node/rpc/dispatch.h"
#include "node/status_snapshot.h"
#include "storage/chain_fixture.h"
#include "support/files.h"
#include "support/pace.h"

namespace quintaros::node {
namespace {

namespace fs = std::filesystem;
using test_support::NodeFixture;

// Takes `lock` once its holder lets go, trying for five seconds of the machine's pace.
void take_within_pace(NodeLock& lock) {
  testing::PacedDeadline end(std::chrono::seconds(5));
  while (!lock.owns_lock() && !end.passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)lock.try_lock();
  }
}

TEST(Persist, SavesTheChainAndThePeerFile) {
  NodeFixture f(4);
  // Configured and confirmed peers are kept; one only learned from a peer is not.
  f.inner().configured_peers = {"198.51.100.2:17893"};
  f.inner().confirmed_peers = {"198.51.100.1:17893"};
  f.inner().learned_peers = {"198.51.100.1:17893", "198.51.100.3:17893"};
  persist_pass(*f.node, f.dir.path());
  auto loaded = f.inner().store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->block_count(), 4u);
  EXPECT_EQ(testing::read_file(f.dir.path() / "peers.json"), "[\n  \"198.51.100.1:17893\",\n  \"198.51.100.2:17893\"\n]");
  EXPECT_EQ(load_known_peers(storage::Env::posix(), f.dir.path()), (std::vector<std::string>{"198.51.100.1:17893", "198.51.100.2:17893"}));
}

// The placeholder of a background load must never be written over the file being
// loaded; the peer file still is.
TEST(Persist, NeverSavesThePlaceholder) {
  NodeFixture f(0);
  testing::write_file(f.dir.path() / "blocks.bin", "foreign bytes");
  f.inner().loading = true;
  f.inner().learned_peers = {"198.51.100.1:17893"};
  persist_pass(*f.node, f.dir.path());
  EXPECT_EQ(testing::read_file(f.dir.path() / "blocks.bin"), "foreign bytes");
  EXPECT_FALSE(fs::exists(f.dir.path() / "chain-meta.json"));
  EXPECT_TRUE(fs::exists(f.dir.path() / "peers.json"));
}

TEST(Persist, PrunesBeforeSaving) {
  NodeFixture f(6);
  f.inner().prune = 4;
  ASSERT_TRUE(f.inner().persist());
  EXPECT_EQ(f.inner().chain.base_height(), 2u);
  ASSERT_TRUE(f.inner().persist());  // nothing more to drop
  EXPECT_EQ(f.inner().chain.base_height(), 2u);
}

// A gate that the calls of a file system wait at while it is shut; `held` counts the
// calls that have reached it.
class Gate {
 public:
  void shut() {
    std::lock_guard g(lock_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard g(lock_);
      shut_ = false;
    }
    cond_.notify_all();
  }
  // Until `n` calls have reached the gate; false after five seconds of the machine's pace.
  bool wait_held(int n) {
    testing::PacedDeadline end(std::chrono::seconds(5));
    std::unique_lock g(lock_);
    while (held_ < n) {
      if (end.passed()) return false;
      cond_.wait_for(g, std::chrono::milliseconds(50));
    }
    return true;
  }
  int held() {
    std::lock_guard g(lock_);
    return held_;
  }
  // Counts the call and waits while the gate is shut.
  void pass() {
    std::unique_lock g(lock_);
    ++held_;
    cond_.notify_all();
    cond_.wait(g, [&] { return !shut_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  bool shut_ = false;
  int held_ = 0;
};

// The real file system, except that every sync of the chain file waits at the gate.
class GatedSyncs : public storage::EnvWrapper, public Gate {
 public:
  GatedSyncs() : EnvWrapper(storage::Env::posix()) {}

  storage::IoResult<std::unique_ptr<storage::WritableFile>> open_writable(const fs::path& p,
                                                                          storage::OpenMode mode) override {
    auto file = target().open_writable(p, mode);
    if (!file || p.filename() != "blocks.bin") return file;
    return std::unique_ptr<storage::WritableFile>(new Gated(*this, std::move(*file)));
  }

 private:
  class Gated : public storage::WritableFile {
   public:
    Gated(GatedSyncs& env, std::unique_ptr<storage::WritableFile> inner) : env_(env), inner_(std::move(inner)) {}
    storage::IoResult<void> append(types::ByteSpan b) override { return inner_->append(b); }
    storage::IoResult<void> flush() override { return inner_->flush(); }
    storage::IoResult<void> sync() override {
      env_.pass();
      return inner_->sync();
    }
    storage::IoResult<void> close() override { return inner_->close(); }

   private:
    GatedSyncs& env_;
    std::unique_ptr<storage::WritableFile> inner_;
  };
};

// The real file system, except that the rename that puts the peer file in place waits
// at the gate.
class GatedPeerFile : public storage::EnvWrapper, public Gate {
 public:
  GatedPeerFile() : EnvWrapper(storage::Env::posix()) {}
  storage::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == "peers.json") pass();
    return target().rename(from, to);
  }
};

// The real file system, with every write refused as a full disk's while `full` is set;
// safe to flip while another thread writes.
class FullDisk : public storage::EnvWrapper {
 public:
  FullDisk() : EnvWrapper(storage::Env::posix()) {}
  std::atomic<bool> full{false};

  storage::IoResult<std::unique_ptr<storage::WritableFile>> open_writable(const fs::path& p,
                                                                          storage::OpenMode mode) override {
    if (full) return no_space();
    return target().open_writable(p, mode);
  }
  storage::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (full) return no_space();
    return target().rename(from, to);
  }
  storage::IoResult<void> sync_dir(const fs::path& dir) override {
    if (full) return no_space();
    return target().sync_dir(dir);
  }

 private:
  static std::unexpected<std::error_code> no_space() {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
};

// The persistence thread of a node fixture, attached as a started node attaches it.
struct PersistenceThread {
  explicit PersistenceThread(NodeFixture& f) : node(f.node) {
    {
      NodeLock lock(*node);
      node->inner.saves->attach();
    }
    thread = std::thread([this, job = f.job(shutdown)] { persist_loop(job); });
  }
  ~PersistenceThread() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    shutdown->request();
    node->inner.saves->wake();
    thread.join();
  }
  NodeRef node;
  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
  std::thread thread;
};

// The next block on the fixture's chain, applied; the caller holds the lock.
consensus::Block apply_next(NodeFixture& f) {
  NodeInner& in = f.inner();
  auto block = storage::test_support::mine_next(in.chain, f.wallet.address);
  f.clock->set_unix(storage::test_support::time_at(block.header.height) + 60);
  EXPECT_TRUE(in.chain.apply_block_inner(block, in.now(), std::nullopt));
  return block;
}

// The next block on the fixture's chain, applied and adopted as a peer's block is.
uint64_t adopt_next(NodeFixture& f) {
  NodeLock lock(*f.node);
  const auto block = apply_next(f);
  return f.inner().adopt_tip(TipChange{.applied = std::span(&block, 1)});
}

// The next block on the fixture's chain, applied but not adopted: nothing saves it.
void apply_unsaved(NodeFixture& f) {
  NodeLock lock(*f.node);
  (void)apply_next(f);
}

uint64_t saved_blocks(NodeFixture& f) {
  const auto meta = f.inner().store.read_meta(f.dir.path());
  return meta ? meta->block_count : 0;
}

// While the chain file syncs, the node-state lock is free and the chain in memory is
// ahead of the file; the miner's pass (whose block it is) ends only after the save, and
// the tip changes made meanwhile are written together by the next save.
TEST(PersistenceThread, SyncsRunWithoutTheLockAndLaterChangesShareTheNextSave) {
  GatedSyncs disk;
  NodeFixture f(3, &disk);
  ASSERT_TRUE(f.inner().persist());
  f.inner().mining_enabled->store(true);
  PersistenceThread writer(f);
  disk.shut();
  std::atomic<bool> mined{false};
  std::thread miner([&] {
    Shutdown never;
    EXPECT_EQ(mine_pass(*f.node, never, 1), PassOutcome::Applied);
    mined = true;
  });
  ASSERT_TRUE(disk.wait_held(1));
  {
    NodeLock lock(*f.node, std::try_to_lock);
    take_within_pace(lock);
    ASSERT_TRUE(lock.owns_lock()) << "the lock is held through the sync";
    EXPECT_EQ(f.inner().chain.block_count(), 4u);
  }
  EXPECT_EQ(saved_blocks(f), 3u);
  EXPECT_FALSE(mined);
  const uint64_t fifth = adopt_next(f);
  const uint64_t sixth = adopt_next(f);
  EXPECT_LT(fifth, sixth);
  disk.open();
  miner.join();
  EXPECT_TRUE(mined);
  EXPECT_GE(saved_blocks(f), 4u);
  f.inner().saves->wait(sixth);
  EXPECT_EQ(saved_blocks(f), 6u);
  EXPECT_EQ(disk.held(), 2);  // the miner's block, then both later ones
  writer.stop();
  auto reloaded = f.inner().store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->tip_hash(), f.inner().chain.tip_hash());
}

// A failed save by the persistence thread is kept before the miner's pass ends, so the
// next pass holds; a later periodic pass writes every block and clears it.
TEST(PersistenceThread, AFailedSaveHoldsTheMinerUntilARetrySucceeds) {
  FullDisk disk;
  NodeFixture f(3, &disk);
  f.timings.persist_period = std::chrono::milliseconds(50);
  f.inner().mining_enabled->store(true);
  PersistenceThread writer(f);
  Shutdown never;
  ASSERT_EQ(mine_pass(*f.node, never, 1), PassOutcome::Applied);
  EXPECT_EQ(saved_blocks(f), 4u);

  disk.full = true;
  ASSERT_EQ(mine_pass(*f.node, never, 1), PassOutcome::Applied);
  {
    NodeLock lock(*f.node);
    EXPECT_EQ(f.inner().last_save_error, (f.dir.path() / "blocks.bin").string() + ": No space left on device (os error 28)");
  }
  EXPECT_EQ(mine_pass(*f.node, never, 1), PassOutcome::SaveFailed);

  disk.full = false;
  bool cleared = false;
  for (int i = 0; i < 500 && !cleared; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NodeLock lock(*f.node);
    cleared = !f.inner().last_save_error;
  }
  EXPECT_TRUE(cleared);
  writer.stop();
  EXPECT_EQ(saved_blocks(f), 5u);
}

// At the stop the thread writes what was asked of it before it lets go; a tip change
// after that saves in its caller.
TEST(PersistenceThread, TheStopWritesWhatWasAskedThenSavesInTheCaller) {
  GatedSyncs disk;
  NodeFixture f(3, &disk);
  ASSERT_TRUE(f.inner().persist());
  PersistenceThread writer(f);
  disk.shut();
  (void)adopt_next(f);
  ASSERT_TRUE(disk.wait_held(1));
  const uint64_t waiting = adopt_next(f);
  EXPECT_GT(waiting, 0u);
  std::thread stop([&] { writer.stop(); });
  disk.open();
  stop.join();
  EXPECT_EQ(saved_blocks(f), 5u);
  EXPECT_FALSE(f.inner().saves->attached());
  EXPECT_EQ(adopt_next(f), 0u);
  EXPECT_EQ(saved_blocks(f), 6u);
}

// With no persistence thread, whoever saves (the thread whose tip change it is, the
// stop) syncs the chain file with the node-state lock free, and returns only once the
// save has ended.
TEST(SaveWithoutTheThread, SyncsWithTheLockFreeAndEndsAfterTheSave) {
  struct Case {
    const char* who;
    std::function<void(NodeFixture&)> save;  // one block more, saved
  };
  const Case cases[] = {
      {"a tip change under the lock", [](NodeFixture& f) { EXPECT_EQ(adopt_next(f), 0u); }},
      {"the miner's pass",
       [](NodeFixture& f) {
         Shutdown never;
         EXPECT_EQ(mine_pass(*f.node, never, 1), PassOutcome::Applied);
       }},
      {"the stop's final save",
       [](NodeFixture& f) {
         apply_unsaved(f);
         EXPECT_TRUE(final_save(*f.node));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    GatedSyncs disk;
    NodeFixture f(3, &disk);
    ASSERT_TRUE(f.inner().persist());
    f.inner().mining_enabled->store(true);
    disk.shut();
    std::atomic<bool> ended{false};
    std::thread saver([&] {
      c.save(f);
      ended = true;
    });
    const bool syncing = disk.wait_held(1);
    EXPECT_TRUE(syncing);
    if (syncing) {
      NodeLock lock(*f.node, std::try_to_lock);
      take_within_pace(lock);
      EXPECT_TRUE(lock.owns_lock()) << "the lock is held through the sync";
      EXPECT_EQ(saved_blocks(f), 3u);
      EXPECT_FALSE(ended);
    }
    disk.open();
    saver.join();
    EXPECT_EQ(saved_blocks(f), 4u);
    EXPECT_EQ(disk.held(), 1);
    EXPECT_FALSE(f.inner().last_save_error);
  }
}

// What the node reports as its tip: the tip's members of "status", the answers of
// "get_utxo_root" and "verify_supply", and the heartbeat snapshot's tip figures.
nlohmann::json tip_reports(NodeState& node) {
  const auto answer = [&](const char* method) {
    const auto res = rpc::dispatch(rpc::RpcReq{method, nullptr, 1, std::nullopt}, node);
    EXPECT_TRUE(res.result) << method << ": " << res.error.value_or("");
    return res.result ? nlohmann::json::parse(*res.result) : nlohmann::json();
  };
  const auto status = answer("status");
  nlohmann::json out;
  for (const char* key : {"blocks", "tip", "tip_height", "tip_time", "total_work", "difficulty", "utxos", "kernels",
                          "tx_count", "minted", "burned_fees", "circulating", "supply_invariant_ok", "utxo_root",
                          "prune_height", "pruned"})
    out["status"][key] = status.value(key, nlohmann::json());
  out["get_utxo_root"] = answer("get_utxo_root");
  out["verify_supply"] = answer("verify_supply");
  NodeLock lock(node);
  const StatusSnap snap = compute_status_snapshot(node.inner);
  out["snapshot"] = {snap.blocks, snap.tip_height, snap.tip,   snap.tip_time,  static_cast<uint64_t>(snap.total_work),
                     snap.utxos,  snap.kernels,    snap.minted, snap.difficulty, snap.utxo_root, snap.supply_ok};
  return out;
}

// The tip reports of a node whose chain file is as the chain in memory now.
nlohmann::json durable_reports(NodeFixture& f) {
  const auto reports = tip_reports(*f.node);
  auto reloaded = f.inner().store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  EXPECT_TRUE(reloaded);
  if (reloaded) {
    EXPECT_EQ(reports["status"]["tip"], reloaded->tip_hash().to_string()) << "the file holds another tip";
  }
  return reports;
}

// A kill during the save of a block leaves a file without it, so while the save runs the
// node reports the tip before it, from whichever thread saves; the reports move on once
// the save has ended. They are answered without waiting for the save.
TEST(DurableTip, ABlockIsReportedOnlyOnceItsSaveHasEnded) {
  for (const bool writer_thread : {true, false}) {
    SCOPED_TRACE(writer_thread ? "the persistence thread saves" : "the tip change's thread saves");
    GatedSyncs disk;
    NodeFixture f(3, &disk);
    ASSERT_TRUE(f.inner().persist());
    std::optional<PersistenceThread> writer;
    if (writer_thread) writer.emplace(f);
    const auto before = durable_reports(f);
    disk.shut();
    std::atomic<uint64_t> ticket{0};
    std::thread changer([&] { ticket = adopt_next(f); });
    if (disk.wait_held(1)) {
      auto during = std::async(std::launch::async, [&] { return tip_reports(*f.node); });
      const bool answered = during.wait_for(testing::paced(std::chrono::milliseconds(5000))) == std::future_status::ready;
      EXPECT_TRUE(answered) << "the reports waited for the save";
      if (answered) {
        EXPECT_EQ(during.get(), before);
      }
      {
        NodeLock lock(*f.node);
        EXPECT_EQ(f.inner().chain.block_count(), 4u);  // the chain in memory is ahead
      }
      disk.open();
    } else {
      ADD_FAILURE() << "no save reached the chain file's sync";
      disk.open();
    }
    changer.join();
    f.inner().saves->wait(ticket);
    const auto after = durable_reports(f);
    EXPECT_NE(after, before);
    EXPECT_EQ(after["status"]["blocks"], 4u);
    EXPECT_EQ(after["get_utxo_root"]["blocks"], 4u);
  }
}

// A failed save leaves the reports on the last durable tip, with the store's error in
// "status"; the retry that succeeds moves them to the chain in memory.
TEST(DurableTip, AFailedSaveKeepsTheLastDurableTip) {
  FullDisk disk;
  NodeFixture f(3, &disk);
  ASSERT_TRUE(f.inner().persist());
  const auto before = durable_reports(f);
  disk.full = true;
  (void)adopt_next(f);
  EXPECT_EQ(tip_reports(*f.node), before);
  const auto res = rpc::dispatch(rpc::RpcReq{"status", nullptr, 1, std::nullopt}, *f.node);
  ASSERT_TRUE(res.result);
  EXPECT_EQ(nlohmann::json::parse(*res.result)["last_save_error"],
            (f.dir.path() / "blocks.bin").string() + ": No space left on device (os error 28)");
  disk.full = false;
  persist_pass(*f.node, f.dir.path());
  const auto after = durable_reports(f);
  EXPECT_EQ(after["status"]["blocks"], 4u);
  EXPECT_EQ(after["snapshot"][0], 4u);
}

// The peer file is written with the node-state lock free, and with the same bytes.
TEST(Persist, WritesThePeerFileWithTheLockFree) {
  GatedPeerFile disk;
  NodeFixture f(2, &disk);
  f.inner().configured_peers = {"198.51.100.2:17893"};
  disk.shut();
  std::thread pass([&] { persist_pass(*f.node, f.dir.path()); });
  if (disk.wait_held(1)) {
    NodeLock lock(*f.node, std::try_to_lock);
    take_within_pace(lock);
    EXPECT_TRUE(lock.owns_lock()) << "the lock is held through the peer file's write";
  } else {
    ADD_FAILURE() << "the peer file was not written";
  }
  disk.open();
  pass.join();
  EXPECT_EQ(testing::read_file(f.dir.path() / "peers.json"), "[\n  \"198.51.100.2:17893\"\n]");
}

TEST(ClockWatch, ForwardJumpsHoldMiningAndTheRateIsSampled) {
  struct Case {
    int64_t step;
    bool holds;
  };
  const Case cases[] = {{1, false}, {60, false}, {61, true}, {-3600, false}, {7200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    NodeFixture f(2);
    auto& in = f.inner();
    in.best_peer_height = 9;
    in.best_peer_seen = f.clock->now_unix();
    const uint64_t tips = in.tip_counter->load();
    const uint64_t now = static_cast<uint64_t>(static_cast<int64_t>(f.clock->now_unix()) + c.step);
    f.clock->set_unix(now);
    in.hash_counter->store(500);
    clock_tick(*f.node);
    EXPECT_EQ(in.last_clock_tick, now);
    EXPECT_EQ(in.tip_counter->load(), tips + (c.holds ? 1 : 0));
    EXPECT_EQ(in.best_peer_height, c.holds ? 0u : 9u);
    EXPECT_EQ(in.hashrate, 500u);
    in.hash_counter->store(530);
    clock_tick(*f.node);
    EXPECT_EQ(in.hashrate, 30u);
  }
}

TEST(ClockWatch, AJumpOnAnEmptyChainOnlyMovesTheTick) {
  NodeFixture f(0);
  const uint64_t tips = f.inner().tip_counter->load();
  f.clock->set_unix(f.clock->now_unix() + 1000);
  clock_tick(*f.node);
  EXPECT_EQ(f.inner().tip_counter->load(), tips);
  EXPECT_EQ(f.inner().last_clock_tick, f.clock->now_unix());
}

TEST(ChainLoad, ProgressIsRecordedOnlyWhileLoading) {
  NodeFixture f(0);
  Shutdown shutdown;
  f.inner().loading = true;
  EXPECT_TRUE(record_load_progress(*f.node, shutdown, 0, 300));
  EXPECT_EQ(f.inner().load_done, 1u);  // 0 is shown as 1
  EXPECT_EQ(f.inner().load_total, 300u);
  EXPECT_TRUE(record_load_progress(*f.node, shutdown, 128, 300));
  EXPECT_EQ(f.inner().load_done, 128u);
  f.inner().loading = false;
  EXPECT_TRUE(record_load_progress(*f.node, shutdown, 256, 300));
  EXPECT_EQ(f.inner().load_done, 128u);
  f.inner().loading = true;
  shutdown.request();
  EXPECT_FALSE(record_load_progress(*f.node, shutdown, 290, 300));  // the load is told to stop
  EXPECT_EQ(f.inner().load_done, 128u);
}

}  // namespace
}  // namespace quintaros::node
