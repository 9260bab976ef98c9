/*
 * Checks how a pruned chain is kept on disk: the horizon and the dropped headers go into side
 * files, and the record in the directory holds their sizes and fingerprints. A load that finds the
 * side files matching the record skips the replay; one fault in either is refused. Records lacking
 * the horizon fingerprint are replayed and then completed in place, provided the directory
 * qualifies. Most tests start from one saved eight-block chain, change a file or the record behind
 * the store's back, and compare trust, error text and the reloaded chain.
 */
#include "storage/pruned_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "chain_compare.h"
#include "chain_fixture.h"
#include "store_fixture.h"
#include "ledger/state_fingerprint.h"
#include "storage/chain_store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using consensus::Chain;
using testing::read_file;
using testing::write_file;

// Eight blocks with three kept drops five, so the horizon is at height 5 and blocks 5, 6 and 7
// stay; the numbers 5 and 8 in the tests below come from here. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value.
Chain pruned_chain() {
  Chain chain = test_support::devnet_chain(8);
  auto dropped = chain.prune_keep(3);
  EXPECT_EQ(dropped, 5u);
  return chain;
}

TEST(PrunedFiles, HorizonAndHeadersRoundTripWithTheirFingerprints) {
  const Chain chain = pruned_chain();
  const auto& horizon = *chain.horizon();
  // The network is passed to both directions: it is written into the text and compared on reading,
  // which the test on damaged files relies on.
  auto back = parse_horizon(types::as_bytes(horizon_json(chain.network(), horizon)), chain.network());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(horizon_fingerprint(*back), horizon_fingerprint(horizon));
  EXPECT_EQ(back->utxo_root(), horizon.utxo_root());
  EXPECT_EQ(back->kernel_acc, horizon.kernel_acc);
  EXPECT_EQ(back->minted, horizon.minted);

  // The five headers below the horizon, heights 0 to 4. The span points into the chain, which must
  // stay alive and unchanged while it is used.
  const std::span<const consensus::CompactHeader> dropped(chain.headers().data(), 5);
  const std::string text = headers_jsonl(dropped);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  auto headers = parse_headers(types::as_bytes(text));
  ASSERT_TRUE(headers);
  EXPECT_TRUE(std::equal(headers->begin(), headers->end(), dropped.begin(), dropped.end()));
  // The fingerprint covers every header field.
  auto changed = *headers;
  changed[2].timestamp += 1;
  EXPECT_NE(headers_fingerprint(changed), headers_fingerprint(dropped));
}

TEST(PrunedFiles, DamagedSideFilesAreRefused) {
  const Chain chain = pruned_chain();
  const std::string horizon = horizon_json(chain.network(), *chain.horizon());
  // An intact file is still refused when it belongs to another network.
  EXPECT_FALSE(parse_horizon(types::as_bytes(horizon), types::NetworkId::Testnet));
  EXPECT_FALSE(parse_horizon(types::as_bytes(horizon.substr(0, horizon.size() - 3)), chain.network()));
  auto headers = parse_headers(types::as_bytes("{\"hash\":1}\n"));
  ASSERT_FALSE(headers);
  // rfind with position 0 tests for a prefix: the line number is fixed by the test, the parser's
  // own wording after it is not.
  EXPECT_EQ(headers.error().message.rfind("headers.jsonl line 1: ", 0), 0u);
}

// Members are public because the case tables reach them through a PrunedStore&, which protected
// access would not allow from a derived test class. The store's options capture this and append to
// infos, so infos is declared, and thus built, before the store.
class PrunedStore : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(store.save(dir.path(), chain)); }
  StoreOptions options() {
    StoreOptions o = test_support::test_options();
    o.replay_threads = 2;
    o.info = [this](std::string_view line) { infos.emplace_back(line); };
    return o;
  }
  // The load, and whether it replayed: only the re-verifying path reports (0, n).
  std::expected<Chain, StorageError> load(bool* replayed = nullptr) {
    // A local flag starts at false for each load, so *replayed is overwritten whatever it held;
    // tests set it to the opposite value first to prove that.
    bool replay = false;
    auto r = store.load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, [&](uint64_t done, uint64_t) {
      if (done == 0) replay = true;
      return true;
    });
    if (replayed) *replayed = replay;
    return r;
  }
  // Dereferences unchecked, so the directory must hold a readable record.
  ChainMeta meta() { return *store.read_meta(dir.path()); }
  // Writes the record alone and leaves the side files as they are, which is how tests make the two
  // disagree.
  void write(const ChainMeta& m) { ASSERT_TRUE(write_meta(Env::posix(), dir.path(), m)); }

  std::vector<std::string> infos;
  ChainStore store{options()};
  testing::TempDir dir;
  Chain chain = pruned_chain();
};

TEST_F(PrunedStore, ASavedPrunedDirectoryRecordsItsSideFiles) {
  auto meta = *store.read_meta(dir.path());
  EXPECT_TRUE(meta.pruned);
  EXPECT_EQ(meta.first_height, 5u);
  EXPECT_EQ(meta.block_count, 8u);
  EXPECT_EQ(meta.horizon_work, consensus::to_decimal(chain.horizon_work()));
  // The recorded sizes must equal the sizes on disk, since a later load compares them.
  EXPECT_EQ(meta.validated_horizon_bytes, std::filesystem::file_size(dir.path() / "utxo-horizon.json"));
  EXPECT_EQ(meta.validated_headers_bytes, std::filesystem::file_size(dir.path() / "headers.jsonl"));
  EXPECT_EQ(meta.validated_horizon_fingerprint, horizon_fingerprint(*chain.horizon()));
  EXPECT_TRUE(store.is_own_file_trusted(dir.path()));
  EXPECT_FALSE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "utxo-horizon.json.tmp"));
}

TEST_F(PrunedStore, SideFilesThatFailTheRecordSendTheUserToUpgradePruned) {
  // One added line break makes the file a byte longer than recorded. That is enough to lose trust,
  // although no header changed.
  std::ofstream(dir.path() / "headers.jsonl", std::ios::app) << "\n";
  EXPECT_FALSE(store.is_own_file_trusted(dir.path()));
  auto r = store.load_or_new(dir.path(), types::NetworkId::Devnet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, msg::kPrunedRecordFailed);
}

TEST_F(PrunedStore, ARecordWithoutTheHorizonFingerprintIsALegacyCandidate) {
  auto meta = *store.read_meta(dir.path());
  // An empty fingerprint is how the older layout shows itself. The other fields still match this
  // installation, so the directory qualifies until the network differs or a kept checkpoint copy
  // lies beside it.
  meta.validated_horizon_fingerprint.clear();
  ASSERT_TRUE(write_meta(Env::posix(), dir.path(), meta));
  EXPECT_TRUE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
  EXPECT_FALSE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Testnet));
  std::ofstream(dir.path() / "checkpoint-wallet-v2.json") << "{}";
  EXPECT_FALSE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
}

TEST_F(PrunedStore, ASavedPrunedChainReloadsTrustedAndKeepsGoing) {
  bool replayed = true;
  auto loaded = load(&replayed);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(replayed);
  test_support::expect_same_chain(*loaded, chain);

  // Mined on, saved (appended), pruned further (rewritten with new side files): each
  // save reloads as the chain that was saved.
  test_support::extend_to(*loaded, test_support::Wallet::from_byte(7), 9);
  ASSERT_TRUE(store.save(dir.path(), *loaded));
  auto again = load(&replayed);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(replayed);
  test_support::expect_same_chain(*again, *loaded);
  // Nine blocks from height 5 leave heights 5 to 8 stored; keeping two drops two, which moves the
  // first height from 5 to 7.
  EXPECT_EQ(again->prune_keep(2).value(), 2u);
  ASSERT_TRUE(store.save(dir.path(), *again));
  EXPECT_EQ(meta().first_height, 7u);
  auto third = load(&replayed);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_FALSE(replayed);
  test_support::expect_same_chain(*third, *again);
  EXPECT_TRUE(infos.empty());
}

// Changes the character after the first `needle` to another of its kind, so that the
// file keeps its size and still parses.
void flip_after(const std::filesystem::path& p, std::string_view needle) {
  std::string text = read_file(p);
  const size_t at = text.find(needle);
  // ASSERT leaves this helper, not the calling test, so a missing needle records a failure and the
  // file stays unchanged.
  ASSERT_NE(at, std::string::npos) << needle;
  char& c = text[at + needle.size()];
  // A '1' becomes '2' and anything else becomes '1', so the character always changes. The length
  // does not, which leaves the fingerprint, not the size, to notice it.
  c = c == '1' ? '2' : '1';
  write_file(p, text);
}

TEST_F(PrunedStore, EachSideFileAndRecordFaultIsRefused) {
  const std::string failed(msg::kPrunedRecordFailed);
  struct Case {
    std::string name;
    std::function<void(PrunedStore&)> change;
    std::string error;
  };
  const auto horizon = [](PrunedStore& f) { return f.dir.path() / "utxo-horizon.json"; };
  const auto headers = [](PrunedStore& f) { return f.dir.path() / "headers.jsonl"; };
  // Clearing both fingerprints is refused, whereas clearing the horizon's alone would make a
  // legacy record and start a replay. The last row differs in its message because it gets past the
  // side file checks: five headers cannot reach a horizon at 6.
  const std::vector<Case> cases = {
      {"another installation's record", [](auto& f) { auto m = f.meta(); m.validated_by = "0000"; f.write(m); }, failed},
      {"no install-id", [](auto& f) { std::filesystem::remove(f.dir.path() / "install-id"); }, failed},
      {"horizon longer", [&](auto& f) { std::ofstream(horizon(f), std::ios::app) << " "; }, failed},
      {"horizon changed in place", [&](auto& f) { flip_after(horizon(f), "\"kernel_sum\":\""); }, failed},
      {"horizon missing", [&](auto& f) { std::filesystem::remove(horizon(f)); }, failed},
      {"headers shorter", [&](auto& f) { auto t = read_file(headers(f)); write_file(headers(f), t.substr(0, t.size() - 1)); }, failed},
      {"headers changed in place", [&](auto& f) { flip_after(headers(f), "\"timestamp\":"); }, failed},
      {"headers fingerprint missing too",
       [](auto& f) { auto m = f.meta(); m.validated_horizon_fingerprint.clear(); m.validated_headers_fingerprint.clear(); f.write(m); },
       failed},
      {"horizon work not the headers'", [](auto& f) { auto m = f.meta(); m.horizon_work = "1"; f.write(m); }, failed},
      // The side files pass, but the record puts the horizon above the last header.
      {"horizon above the headers", [](auto& f) { auto m = f.meta(); m.first_height = 6; f.write(m); },
       "headers.jsonl prefix is 5 long, prune horizon is 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault starts from a newly saved directory, so the damage of one row cannot explain the
    // refusal of the next.
    std::filesystem::remove_all(dir.path());
    ASSERT_TRUE(store.save(dir.path(), chain));
    c.change(*this);
    EXPECT_FALSE(store.is_own_file_trusted(dir.path()));
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(PrunedStore, HeaderLinesAtOrAboveTheHorizonAreIgnored) {
  const auto headers = dir.path() / "headers.jsonl";
  // Adds the headers of heights 5 and 6, giving seven lines. The temporary stream closes at the
  // end of the statement, so the size taken below includes them.
  std::ofstream(headers, std::ios::app) << headers_jsonl(std::span(chain.headers()).subspan(5, 2));
  auto m = meta();
  // The size is brought up to date but the headers fingerprint is not. Trust still holds, so the
  // fingerprint covers just the headers below the first height.
  m.validated_headers_bytes = std::filesystem::file_size(headers);
  write(m);
  EXPECT_TRUE(store.is_own_file_trusted(dir.path()));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  test_support::expect_same_chain(*loaded, chain);
}

// A record of the older layout: everything but the horizon fingerprint (and, in the
// oldest, the horizon work) as this installation wrote it.
class LegacyPrunedStore : public PrunedStore {
 public:
  void SetUp() override {
    PrunedStore::SetUp();
    // Kept as the expected result: a finished migration must bring back exactly this record.
    current = meta();
    legacy = current;
    legacy.validated_horizon_fingerprint.clear();
    write(legacy);
  }
  ChainMeta current, legacy;
};

TEST_F(LegacyPrunedStore, ARecordWithoutTheHorizonFingerprintIsReplayedAndMigratedInPlace) {
  for (bool without_work : {false, true}) {
    SCOPED_TRACE(without_work ? "no horizon work either" : "horizon work kept");
    infos.clear();
    if (without_work) legacy.horizon_work.clear();
    // Needed in the second round, because the first one has already migrated the record on disk.
    write(legacy);
    EXPECT_FALSE(store.is_own_file_trusted(dir.path()));
    bool replayed = false;
    auto loaded = load(&replayed);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(replayed);
    test_support::expect_same_chain(*loaded, chain);
    EXPECT_EQ(infos, std::vector<std::string>{
                         "Migrated local 1.1.x pruned validation record in place; historical local trust retained"});
    // The replay restores the cleared fingerprint and, in the second round, the cleared horizon
    // work; the other fields are unchanged.
    EXPECT_EQ(meta(), current);
    EXPECT_TRUE(store.is_own_file_trusted(dir.path()));

    infos.clear();
    auto next = load(&replayed);
    ASSERT_TRUE(next);
    EXPECT_FALSE(replayed);
    EXPECT_TRUE(infos.empty());
  }
}

TEST_F(LegacyPrunedStore, NoMigrationWhenTheDirectoryIsNotACandidateOrTheReplayDisagrees) {
  const std::string failed(msg::kPrunedRecordFailed);
  struct Case {
    std::string name;
    std::function<void(LegacyPrunedStore&)> change;
    std::string error;  // "{dir}" stands for the directory
  };
  // The first four rows are stopped with an intact horizon. In the last one the record has no
  // fingerprint to expose the changed key, so the replay has to: it fails at height 5, the first
  // stored block.
  const std::vector<Case> cases = {
      {"kept checkpoint copy", [](auto& f) { std::ofstream(f.dir.path() / "checkpoint-wallet-v3.bin") << "x"; }, failed},
      {"older kept checkpoint copy", [](auto& f) { std::ofstream(f.dir.path() / "checkpoint-wallet-v2.json") << "{}"; },
       failed},
      {"interrupted import", [](auto& f) { std::ofstream(f.dir.path() / ".checkpoint-import-in-progress"); },
       "interrupted checkpoint import in {dir}; do not start from partial chain files; restore a clean datadir"},
      {"record counts another block", [](auto& f) { f.legacy.block_count += 1; f.write(f.legacy); }, failed},
      // The stored blocks are checked against the horizon they start from.
      {"horizon output key changed", [](auto& f) { flip_after(f.dir.path() / "utxo-horizon.json", "\"output_pk\":\""); },
       "block at height 5 failed verification: UTXO root mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    ASSERT_TRUE(store.save(dir.path(), chain));
    // Read again after each save, since the row must start from the record that belongs to the new
    // directory.
    legacy = meta();
    legacy.validated_horizon_fingerprint.clear();
    write(legacy);
    c.change(*this);
    // Taken after the row's change, so the comparison below shows that a refused load does not
    // write the record.
    const ChainMeta before = meta();
    auto r = load();
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path().string());
    EXPECT_EQ(r.error().message, want);
    EXPECT_EQ(meta(), before);
    EXPECT_TRUE(infos.empty());
  }
}

// A directory pruned down to no stored block (as an import leaves it) loads from its
// side files alone; as a legacy record there is no replay to vouch for its horizon.
TEST(PrunedStoreWithoutBlocks, LoadsTrustedButIsNeverMigrated) {
  const Chain pruned = pruned_chain();
  const std::vector<consensus::CompactHeader> below(pruned.headers().begin(), pruned.headers().begin() + 5);
  // Built from an empty block list, the five headers and the horizon they lead to.
  auto bare = Chain::from_horizon(types::NetworkId::Devnet, {}, below, *pruned.horizon());
  ASSERT_TRUE(bare);
  testing::TempDir dir;
  ChainStore store = test_support::test_store();
  ASSERT_TRUE(store.save(dir.path(), *bare));
  EXPECT_TRUE(store.is_own_file_trusted(dir.path()));
  auto loaded = store.load_or_new(dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(loaded) << loaded.error().message;
  test_support::expect_same_chain(*loaded, *bare);

  auto meta = *store.read_meta(dir.path());
  meta.validated_horizon_fingerprint.clear();
  ASSERT_TRUE(write_meta(Env::posix(), dir.path(), meta));
  // Being a candidate is not enough: the record qualifies, yet the load below is refused and
  // leaves it untouched.
  ASSERT_TRUE(store.legacy_pruned_migration_candidate(dir.path(), types::NetworkId::Devnet));
  auto refused = store.load_or_new(dir.path(), types::NetworkId::Devnet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, msg::kPrunedRecordFailed);
  EXPECT_EQ(*store.read_meta(dir.path()), meta);
}

}  // namespace
}  // namespace quintaros::storage
