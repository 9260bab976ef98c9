#include "storage/chain_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chain_fixture.h"
#include "store_fixture.h"
#include "storage/codec.h"
#include "storage/fault_env.h"
#include "storage/file_ops.h"
#include "storage/install_id.h"
#include "storage/markers.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using codec::Format;
using consensus::Chain;
using test_support::devnet_chain;
using test_support::Wallet;
using testing::FaultEnv;
using testing::TempDir;
using testing::read_file;

void append_bytes(const std::filesystem::path& p, types::ByteSpan bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
}

// The first `n` blocks of `chain` as a chain of their own.
Chain prefix_of(const Chain& chain, uint64_t n) {
  auto out = Chain::new_fair(chain.network());
  for (uint64_t h = 0; h < n; ++h) EXPECT_TRUE(out->apply_stored_block(chain.blocks()[h]));
  return std::move(*out);
}

void expect_same(const Chain& got, const Chain& want) {
  EXPECT_EQ(got.network(), want.network());
  EXPECT_EQ(got.block_count(), want.block_count());
  EXPECT_EQ(got.base_height(), want.base_height());
  EXPECT_EQ(got.tip_hash(), want.tip_hash());
  EXPECT_TRUE(got.blocks() == want.blocks());
  EXPECT_EQ(got.headers(), want.headers());
  EXPECT_TRUE(got.total_work() == want.total_work());
  EXPECT_TRUE(got.ledger() == want.ledger());
}

class ChainStoreTest : public ::testing::TestWithParam<Format> {
 protected:
  // A directory whose encoding is the parameter: an empty "blocks.jsonl" makes it JSON.
  void SetUp() override {
    if (GetParam() == Format::Json) std::ofstream(dir.path() / "blocks.jsonl");
  }
  StoreOptions options(Env& env) {
    StoreOptions o = test_support::test_options();
    o.env = &env;
    o.replay_threads = 2;
    o.info = [this](std::string_view line) { infos.emplace_back(line); };
    o.warn = [this](std::string_view line) { warnings.emplace_back(line); };
    return o;
  }
  ChainStore store(Env& env = Env::posix()) { return ChainStore(options(env)); }
  std::filesystem::path chain_file() const { return dir.path() / codec::chain_file_name(GetParam()); }
  std::filesystem::path other_file() const {
    return dir.path() / codec::chain_file_name(GetParam() == Format::Json ? Format::Binary : Format::Json);
  }
  Chain load() {
    auto chain = store().load_or_new(dir.path(), types::NetworkId::Devnet);
    EXPECT_TRUE(chain) << chain.error().message;
    return chain ? std::move(*chain) : *Chain::new_fair(types::NetworkId::Devnet);
  }

  TempDir dir;
  std::vector<std::string> infos;
  std::vector<std::string> warnings;
};

TEST_P(ChainStoreTest, AFreshChainSavesAsAnEmptyFileAndLoadsEmptyInTheSameEncoding) {
  auto fresh = Chain::new_fair(types::NetworkId::Devnet);
  ASSERT_TRUE(store().save(dir.path(), *fresh));
  EXPECT_EQ(std::filesystem::file_size(chain_file()), 0u);
  EXPECT_FALSE(std::filesystem::exists(other_file()));
  EXPECT_TRUE(store().is_own_file_trusted(dir.path()));
  auto peek = store().peek_meta(dir.path());
  ASSERT_TRUE(peek);
  EXPECT_EQ(*peek, (MetaPeek{fresh->genesis_hash().to_string(), 0, fresh->genesis_hash().to_string()}));

  Chain loaded = load();
  EXPECT_EQ(loaded.block_count(), 0u);
  EXPECT_TRUE(loaded.blocks().empty());
  EXPECT_TRUE(loaded.headers().empty());
  EXPECT_EQ(loaded.base_height(), 0u);
  EXPECT_EQ(codec::detect(Env::posix(), dir.path()), GetParam());
  EXPECT_FALSE(std::filesystem::exists(other_file()));
}

TEST_P(ChainStoreTest, SavingAfterMiningAppendsWithoutTouchingTheStoredRecords) {
  const Chain& full = devnet_chain(6);
  ASSERT_TRUE(store().save(dir.path(), prefix_of(full, 4)));
  const std::string before = read_file(chain_file());

  FaultEnv env;
  ASSERT_TRUE(store(env).save(dir.path(), full));
  EXPECT_EQ(env.matching(codec::chain_file_name(GetParam())),
            (std::vector<std::string>{"open-append " + std::string(codec::chain_file_name(GetParam())),
                                      "append " + std::string(codec::chain_file_name(GetParam())),
                                      "append " + std::string(codec::chain_file_name(GetParam())),
                                      "sync " + std::string(codec::chain_file_name(GetParam())),
                                      "close " + std::string(codec::chain_file_name(GetParam()))}));
  // The append is on disk before the record that covers it is replaced.
  const auto& log = env.log;
  const auto synced = std::find(log.begin(), log.end(), "sync " + std::string(codec::chain_file_name(GetParam())));
  const auto renamed = std::find(log.begin(), log.end(), "rename chain-meta.json.tmp chain-meta.json");
  EXPECT_LT(synced, renamed);
  EXPECT_EQ(read_file(chain_file()).substr(0, before.size()), before);

  expect_same(load(), full);
  EXPECT_TRUE(infos.empty());
  EXPECT_EQ(store().read_meta(dir.path())->validated_bytes, std::filesystem::file_size(chain_file()));
}

TEST_P(ChainStoreTest, AReorganisedChainRewritesTheFileThroughItsTemporary) {
  Chain live = devnet_chain(7);
  ASSERT_TRUE(store().save(dir.path(), live));

  // A heavier branch from height 3 by another miner.
  Chain branch = prefix_of(live, 4);
  test_support::extend_to(branch, Wallet::from_byte(9), 9, false, 7);
  auto trial = live.prepare_suffix_trial(3);
  ASSERT_TRUE(trial) << trial.error().to_string();
  std::vector<consensus::Block> suffix(branch.blocks().begin() + 4, branch.blocks().end());
  auto outcome = Chain::finish_suffix(std::move(*trial), std::move(suffix), test_support::time_at(100));
  ASSERT_TRUE(std::holds_alternative<consensus::SuffixReorg>(outcome));
  ASSERT_TRUE(live.splice_suffix(std::move(std::get<consensus::SuffixReorg>(outcome))));

  FaultEnv env;
  ASSERT_TRUE(store(env).save(dir.path(), live));
  const std::string name(codec::chain_file_name(GetParam()));
  EXPECT_TRUE(env.matching("open-append").empty());
  const auto& log = env.log;
  const auto synced = std::find(log.begin(), log.end(), "sync " + name + ".tmp");
  const auto renamed = std::find(log.begin(), log.end(), "rename " + name + ".tmp " + name);
  ASSERT_NE(renamed, log.end());
  EXPECT_LT(synced, renamed);
  EXPECT_EQ(*(renamed + 1), "sync-dir");
  EXPECT_FALSE(std::filesystem::exists(temp_sibling(chain_file())));
  expect_same(load(), live);
  EXPECT_EQ(live.tip_hash(), branch.tip_hash());
}

// Records beyond validated_bytes were appended after the record was written (a crash
// between the append and the record): good ones are kept, verified in full; the file
// is cut at the first torn or refused one.
TEST_P(ChainStoreTest, ATailBeyondTheRecordIsVerifiedAndCutAtItsFirstBadRecord) {
  const Chain& full = devnet_chain(8);
  auto record = [&](uint64_t h) { return *codec::encode_block(full.blocks()[h], GetParam()); };
  struct Case {
    std::string name;
    std::vector<types::Bytes> tail;
    uint64_t loaded;  // blocks after the load
    size_t kept;      // tail records kept
    uint64_t clock_at = 0;  // the load's clock; 0: the test clock, after every block
  };
  types::Bytes torn = record(6);
  torn.resize(torn.size() / 2);
  const std::vector<Case> cases = {
      {"valid tail", {record(5), record(6)}, 7, 2},
      {"torn tail", {record(5), torn}, 6, 1},
      {"block that does not link", {record(6)}, 5, 0},
      {"repeated block", {record(5), record(5)}, 6, 1},
      // Mined while the clock ran ahead, loaded once it was set back: blocks 6 and 7 are
      // more than 120 s ahead of this clock, but were valid when this installation
      // applied them, so none of them leaves the disk.
      {"tail ahead of the clock", {record(5), record(6), record(7)}, 8, 3, test_support::time_at(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    SetUp();
    infos.clear();
    ASSERT_TRUE(store().save(dir.path(), prefix_of(full, 5)));
    const uint64_t validated = std::filesystem::file_size(chain_file());
    uint64_t tail_bytes = 0, kept_bytes = 0;
    for (size_t i = 0; i < c.tail.size(); ++i) {
      append_bytes(chain_file(), c.tail[i]);
      tail_bytes += c.tail[i].size();
      if (i < c.kept) kept_bytes += c.tail[i].size();
    }
    const types::ManualClock behind(c.clock_at);
    StoreOptions o = options(Env::posix());
    if (c.clock_at != 0) o.clock = &behind;
    auto got = ChainStore(o).load_or_new(dir.path(), types::NetworkId::Devnet);
    ASSERT_TRUE(got) << got.error().message;
    Chain loaded = std::move(*got);
    expect_same(loaded, prefix_of(full, c.loaded));
    EXPECT_EQ(std::filesystem::file_size(chain_file()), validated + kept_bytes);
    if (kept_bytes == tail_bytes) {
      EXPECT_TRUE(infos.empty());
    } else {
      EXPECT_EQ(infos, std::vector<std::string>{msg::trimmed_tail(tail_bytes - kept_bytes)});
    }
    // The next save covers the kept tail and the next load trusts it.
    ASSERT_TRUE(store().save(dir.path(), loaded));
    EXPECT_TRUE(store().is_own_file_trusted(dir.path()));
  }
}

// A file cut at a record boundary loads cleanly to fewer blocks, which must not pass
// unnoticed; a file holding what the record says warns nothing.
TEST_P(ChainStoreTest, AFileShorterThanItsRecordLoadsWithAWarning) {
  const Chain& full = devnet_chain(5);
  ASSERT_TRUE(store().save(dir.path(), full));
  load();
  EXPECT_TRUE(warnings.empty());
  uint64_t cut = 0;
  for (uint64_t h = 0; h < 3; ++h) cut += codec::encode_block(full.blocks()[h], GetParam())->size();
  std::filesystem::resize_file(chain_file(), cut);
  expect_same(load(), prefix_of(full, 3));
  EXPECT_EQ(warnings, std::vector<std::string>{"chain-meta.json records 5 blocks but " +
                                               std::string(codec::chain_file_name(GetParam())) +
                                               " holds 3; loaded 3"});
}

// The trusted path hashes no proof, but every body must match its header's root: a
// flipped bit in a stored range proof sends the file through the full replay, which
// refuses it, instead of loading a block that peers would refuse.
TEST_P(ChainStoreTest, ADamagedBodyEndsTheTrustedPath) {
  const Chain& full = devnet_chain(4);
  ASSERT_TRUE(store().save(dir.path(), full));
  auto blocks = std::vector<consensus::Block>(full.blocks().begin(), full.blocks().end());
  auto& proof = blocks[2].body.outputs[0].range_proof.bytes;
  ASSERT_FALSE(proof.empty());
  proof[proof.size() / 2] ^= 0x01;
  types::Bytes file;
  for (const auto& b : blocks) {
    auto r = codec::encode_block(b, GetParam());
    file.insert(file.end(), r->begin(), r->end());
  }
  ASSERT_EQ(file.size(), std::filesystem::file_size(chain_file()));
  std::filesystem::remove(chain_file());
  append_bytes(chain_file(), file);
  EXPECT_TRUE(store().is_own_file_trusted(dir.path()));  // the length and record still match

  bool replayed = false;
  auto r = store().load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, [&](uint64_t done, uint64_t) {
    replayed = replayed || done == 0;
    return true;
  });
  EXPECT_TRUE(replayed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StorageError::Kind::Invalid);
  EXPECT_EQ(r.error().message, "block at height 2 failed verification: transaction root mismatch");
  ASSERT_TRUE(r.error().consensus);
  EXPECT_EQ(r.error().consensus->kind, consensus::ConsensusError::Kind::Replay);
}

// A load whose progress report answers false stops there, installs nothing and leaves
// every file as it was, on the trusted path and on the replay alike.
TEST_P(ChainStoreTest, ALoadStopsWhenItsProgressAsksTo) {
  const Chain& full = devnet_chain(5);
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"trusted file with a tail to trim",
       [&] {
         ASSERT_TRUE(store().save(dir.path(), test_support::linked_chain(130)));
         append_bytes(chain_file(), types::as_bytes(std::string_view("torn")));
       }},
      {"foreign file",
       [&] {
         ASSERT_TRUE(store().save(dir.path(), full));
         auto meta = *store().read_meta(dir.path());
         meta.validated_by = std::string(64, 'f');
         ASSERT_TRUE(write_meta(Env::posix(), dir.path(), meta));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    SetUp();
    c.setup();
    const std::string chain_before = read_file(chain_file());
    const std::string meta_before = read_file(dir.path() / "chain-meta.json");
    int reports = 0;
    auto r = store().load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, [&](uint64_t, uint64_t) {
      ++reports;
      return false;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StorageError::cancelled());
    EXPECT_EQ(r.error().message, "chain load cancelled");
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(read_file(chain_file()), chain_before);
    EXPECT_EQ(read_file(dir.path() / "chain-meta.json"), meta_before);
    EXPECT_TRUE(infos.empty());
  }
}

// A record this installation did not write (copied directory, another validator) is no
// reason to trust the file: every block is verified again, so a forged one is caught.
TEST_P(ChainStoreTest, AForeignRecordForcesAFullReplay) {
  const Chain& full = devnet_chain(5);
  ASSERT_TRUE(store().save(dir.path(), full));
  auto meta = *store().read_meta(dir.path());
  meta.validated_by = std::string(64, 'f');
  ASSERT_TRUE(write_meta(Env::posix(), dir.path(), meta));
  EXPECT_FALSE(store().is_own_file_trusted(dir.path()));

  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto replayed = store().load_or_new_with_progress(dir.path(), types::NetworkId::Devnet,
                                                    [&](uint64_t done, uint64_t total) {
                                                    reports.emplace_back(done, total);
                                                    return true;
                                                  });
  ASSERT_TRUE(replayed) << replayed.error().message;
  expect_same(*replayed, full);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(uint64_t{0}, uint64_t{5}));

  // A block whose nonce was changed: the trusted path would not hash it, the replay does.
  auto blocks = std::vector<consensus::Block>(full.blocks().begin(), full.blocks().end());
  // At difficulty 60 one nonce in 60 still passes, so step until this one does not.
  do ++blocks[3].header.nonce;
  while (blocks[3].pow_is_valid(crypto::pow::PowParams::for_network(types::NetworkId::Devnet)));
  types::Bytes file;
  for (const auto& b : blocks) {
    auto r = codec::encode_block(b, GetParam());
    file.insert(file.end(), r->begin(), r->end());
  }
  std::filesystem::remove(chain_file());
  append_bytes(chain_file(), file);
  auto refused = store().load_or_new(dir.path(), types::NetworkId::Devnet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::Invalid);
  EXPECT_EQ(refused.error().message.rfind("block at height 3 failed verification: ", 0), 0u) << refused.error().message;
}

// Blocks that were never mined but link: the trusted path applies them without proofs,
// reporting every 128th, and then the tip's roots give them away.
TEST_P(ChainStoreTest, TrustedLoadsReportEvery128thBlockThenCheckTheTipState) {
  ASSERT_TRUE(store().save(dir.path(), test_support::linked_chain(130)));
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto loaded = store().load_or_new_with_progress(dir.path(), types::NetworkId::Devnet,
                                                  [&](uint64_t done, uint64_t total) {
                                                    reports.emplace_back(done, total);
                                                    return true;
                                                  });
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{128, 130}}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "stored chain tip does not match its state: UTXO root mismatch");
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ChainStoreTest, ::testing::Values(Format::Binary, Format::Json),
                         [](const auto& p) { return std::string(codec::debug_name(p.param)); });

class ChainStoreRefusals : public ::testing::Test {
 protected:
  ChainStore store = test_support::test_store();
  TempDir dir;
};

TEST_F(ChainStoreRefusals, EachRefusalNamesItsCause) {
  const Chain& chain = devnet_chain(2);
  const std::string devnet_genesis = chain.genesis_hash().to_string();
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> setup;
    types::NetworkId network;
    std::string error;  // "{dir}" stands for the directory
  };
  const auto with_meta = [](std::function<void(ChainMeta&)> change) {
    return [change](const std::filesystem::path& d) {
      auto meta = *read_meta(Env::posix(), d);
      change(meta);
      ASSERT_TRUE(write_meta(Env::posix(), d, meta));
    };
  };
  const std::vector<Case> cases = {
      {"another network's record", [](const auto&) {}, types::NetworkId::Testnet,
       "datadir holds a devnet chain but testnet was requested"},
      {"another genesis", with_meta([](ChainMeta& m) { m.genesis_hash = std::string(64, '0'); }),
       types::NetworkId::Devnet,
       "datadir genesis " + std::string(64, '0') + " does not match the devnet genesis " + devnet_genesis},
      // The record does not say which encoding it described, so both names are given.
      {"chain file missing", [](const auto& d) { std::filesystem::remove(d / "blocks.bin"); }, types::NetworkId::Devnet,
       "chain-meta.json records 2 blocks but its chain file (blocks.bin or blocks.jsonl) is missing"},
      // An empty file would load as a fresh chain and the next save would drop the record.
      {"binary file empty", [](const auto& d) { std::filesystem::resize_file(d / "blocks.bin", 0); },
       types::NetworkId::Devnet, "chain-meta.json records 2 blocks but blocks.bin is empty"},
      {"JSON-lines file empty",
       [](const auto& d) {
         std::filesystem::remove(d / "blocks.bin");
         std::ofstream(d / "blocks.jsonl");
       },
       types::NetworkId::Devnet, "chain-meta.json records 2 blocks but blocks.jsonl is empty"},
      // The binary file wins the format rule; empty, it would hide the JSON-lines chain.
      {"empty binary file beside a JSON-lines chain",
       [&](const auto& d) {
         for (const auto& b : chain.blocks()) append_bytes(d / "blocks.jsonl", *codec::encode_block(b, Format::Json));
         std::filesystem::resize_file(d / "blocks.bin", 0);
         std::filesystem::remove(d / "chain-meta.json");
       },
       types::NetworkId::Devnet,
       "blocks.bin is empty but blocks.jsonl is not: the empty blocks.bin would hide the JSON-lines chain; remove "
       "blocks.bin to load blocks.jsonl"},
      {"obsolete layout", [](const auto& d) { std::ofstream(d / "chain.json") << "{}"; }, types::NetworkId::Devnet,
       "{dir} holds an obsolete chain.json layout that this release cannot read; move it aside and resync"},
      {"interrupted import", [](const auto& d) { std::ofstream(d / ".checkpoint-import-in-progress"); },
       types::NetworkId::Devnet,
       "interrupted checkpoint import in {dir}; do not start from partial chain files; restore a clean datadir"},
      {"interrupted recovery", [](const auto& d) { std::ofstream(d / ".recovery-journal.json") << R"({"backup":"B"})"; },
       types::NetworkId::Devnet,
       "an interrupted recover-stalled-fork was found in {dir} (.recovery-journal.json is present),\nso the datadir "
       "may be only half-reset and cannot be trusted.\nThe original chain is backed up at B.\nRestore the backup "
       "into the datadir and delete .recovery-journal.json, then try again."},
      {"corrupt untrusted file",
       [&](const auto& d) {
         with_meta([](ChainMeta& m) { m.validated_by.clear(); })(d);
         std::ofstream(d / "blocks.bin", std::ios::app) << "\x01";
       },
       types::NetworkId::Devnet, "block 2 has a truncated length prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    ASSERT_TRUE(store.save(dir.path(), chain));
    c.setup(dir.path());
    auto r = store.load_or_new(dir.path(), c.network);
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path().string());
    EXPECT_EQ(r.error().message, want);
  }
}

TEST_F(ChainStoreRefusals, TrustNeedsThisInstallationAndTheValidatedLength) {
  const Chain& chain = devnet_chain(2);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"as saved", [](const auto&) {}, true},
      {"no record", [](const auto& d) { std::filesystem::remove(d / "chain-meta.json"); }, false},
      {"unparseable record", [](const auto& d) { std::ofstream(d / "chain-meta.json") << "{"; }, false},
      {"no install-id", [](const auto& d) { std::filesystem::remove(d / "install-id"); }, false},
      {"longer file", [](const auto& d) { std::ofstream(d / "blocks.bin", std::ios::app) << "x"; }, false},
      {"empty validator",
       [](const auto& d) {
         auto m = *read_meta(Env::posix(), d);
         m.validated_by.clear();
         ASSERT_TRUE(write_meta(Env::posix(), d, m));
         std::ofstream(d / "install-id", std::ios::trunc);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    ASSERT_TRUE(store.save(dir.path(), chain));
    c.change(dir.path());
    EXPECT_EQ(store.is_own_file_trusted(dir.path()), c.trusted);
  }
}

// Saves `before` into `dir`. With `rewrite`, bytes that are no record follow it, so
// the next save rewrites the file rather than appending to it.
void save_before_fault(const TempDir& dir, const Chain& before, bool rewrite) {
  ASSERT_TRUE(test_support::test_store().save(dir.path(), before));
  if (rewrite) std::ofstream(dir.path() / "blocks.bin", std::ios::app) << "torn";
}

StoreOptions with_env(FaultEnv& env) {
  StoreOptions o = test_support::test_options();
  o.env = &env;
  return o;
}

// A save that fails at any file operation leaves a directory that loads, to a chain
// between the one saved before and the new one, and the next save repairs it.
TEST(ChainStoreFaults, ASaveFailingAtAnyStepLeavesALoadableDirectory) {
  const Chain& full = devnet_chain(6);
  const Chain before = prefix_of(full, 3);
  for (bool rewrite : {false, true}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(::testing::Message() << (rewrite ? "rewrite" : "append") << " step " << step);
      TempDir dir;
      ASSERT_NO_FATAL_FAILURE(save_before_fault(dir, before, rewrite));
      FaultEnv env;
      env.fail_at = step;
      auto saved = ChainStore(with_env(env)).save(dir.path(), full);
      auto loaded = test_support::test_store().load_or_new(dir.path(), types::NetworkId::Devnet);
      ASSERT_TRUE(loaded) << loaded.error().message;
      if (saved) {
        expect_same(*loaded, full);
        break;  // no step left to fail
      }
      EXPECT_EQ(saved.error().kind, StorageError::Kind::Io);
      // Records written before the failure may survive beyond the record: a verified tail.
      EXPECT_GE(loaded->block_count(), 3u);
      EXPECT_EQ(loaded->tip_hash(), *full.hash_at(loaded->block_count() - 1));
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocks.bin.tmp"));
      ASSERT_TRUE(test_support::test_store().save(dir.path(), full));
      expect_same(*test_support::test_store().load_or_new(dir.path(), types::NetworkId::Devnet), full);
    }
  }
}

// A power cut at any step of a save: what was not synced is gone. The directory must
// load, to no less than the chain saved before, to a prefix of the new one, and to all
// of it when the save had returned.
TEST(ChainStoreFaults, APowerCutAtAnyStepLosesNothingThatASaveReported) {
  const Chain& full = devnet_chain(6);
  const Chain before = prefix_of(full, 3);
  for (bool rewrite : {false, true}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(::testing::Message() << (rewrite ? "rewrite" : "append") << " step " << step);
      TempDir dir;
      ASSERT_NO_FATAL_FAILURE(save_before_fault(dir, before, rewrite));
      FaultEnv env;
      env.crash_at = step;
      const bool saved = ChainStore(with_env(env)).save(dir.path(), full).has_value();
      env.drop_unsynced();
      auto loaded = test_support::test_store().load_or_new(dir.path(), types::NetworkId::Devnet);
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_GE(loaded->block_count(), 3u);
      EXPECT_EQ(loaded->tip_hash(), *full.hash_at(loaded->block_count() - 1));
      if (saved) {
        expect_same(*loaded, full);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace quintaros::storage
