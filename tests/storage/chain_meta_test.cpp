/*
 * Pins the text form of the chain record and how it is read and replaced on disk. One filled
 * record and its exact JSON text serve as a pair: writing must give the text, and parsing the text
 * must give the record. Tables of altered texts then separate what the full parser accepts from
 * what the looser peek accepts, with an empty optional meaning refused. The last test writes
 * through an environment that logs file operations, so their order can be compared as well as the
 * result.
 */
#include "storage/chain_meta.h"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/fault_env.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using testing::TempDir;

// The neighbouring fields hold different values (77 and 88, "cd" and "ef"), so a writer or parser
// that swaps two of them fails the comparison. horizon_work is 2^128 - 1, too large for a 64-bit
// integer, which is why it travels as decimal text.
ChainMeta sample() {
  ChainMeta m;
  m.network = types::NetworkId::Testnet;
  m.genesis_hash = std::string(64, 'a');
  m.block_count = 12;
  m.validated_by = std::string(64, '1');
  m.validated_tip = std::string(64, 'b');
  m.validated_bytes = 4096;
  m.first_height = 3;
  m.pruned = true;
  m.horizon_work = "340282366920938463463374607431768211455";
  m.validated_horizon_bytes = 77;
  m.validated_headers_bytes = 88;
  m.validated_horizon_fingerprint = "cd";
  m.validated_headers_fingerprint = "ef";
  return m;
}

const std::string kSampleJson = R"({
  "network": "testnet",
  "genesis_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "block_count": 12,
  "protocol_version": 8,
  "validated_by": "1111111111111111111111111111111111111111111111111111111111111111",
  "validated_tip": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "validated_bytes": 4096,
  "first_height": 3,
  "pruned": true,
  "horizon_work": "340282366920938463463374607431768211455",
  "validated_horizon_bytes": 77,
  "validated_headers_bytes": 88,
  "validated_horizon_fingerprint": "cd",
  "validated_headers_fingerprint": "ef"
})";

TEST(ChainMeta, WritesAllFourteenKeysInOrderAndReadsThemBack) {
  // Compared as whole text, so key order, the two-space indent and the lack of a final newline all
  // count.
  EXPECT_EQ(meta_json(sample()), kSampleJson);
  EXPECT_EQ(parse_meta(types::as_bytes(kSampleJson)), sample());
}

TEST(ChainMeta, ReadRules) {
  ChainMeta legacy;  // a 1.1.x unpruned record: no protocol version, no pruned keys
  legacy.network = types::NetworkId::Devnet;
  legacy.genesis_hash = "g";
  legacy.block_count = 2;
  legacy.validated_by = "me";
  legacy.validated_tip = "t";
  legacy.validated_bytes = 10;
  const std::string legacy_json =
      R"({"network":"devnet","genesis_hash":"g","block_count":2,"validated_by":"me","validated_tip":"t",)"
      R"("validated_bytes":10})";
  struct Case {
    std::string name;
    std::string text;
    std::optional<ChainMeta> want;
  };
  // The variants are spliced from legacy_json: substr(1) drops its opening brace so that another
  // key can go in front, and cutting at "genesis" also drops the network key, so "moonnet" is the
  // only network given.
  const std::vector<Case> cases = {
      {"defaults for the optional keys", legacy_json, legacy},
      {"unknown keys skipped", R"({"extra":[1,{"x":2}],)" + legacy_json.substr(1), legacy},
      {"missing validated_bytes",
       R"({"network":"devnet","genesis_hash":"g","block_count":2,"validated_by":"me","validated_tip":"t"})",
       std::nullopt},
      {"repeated key", R"({"block_count":2,)" + legacy_json.substr(1), std::nullopt},
      {"unknown network", R"({"network":"moonnet",)" + legacy_json.substr(legacy_json.find("\"genesis")),
       std::nullopt},
      {"negative count", R"({"block_count":-1,)" + legacy_json.substr(legacy_json.find("\"network")), std::nullopt},
      {"torn record", kSampleJson.substr(0, kSampleJson.size() / 2), std::nullopt},
      {"trailing text", legacy_json + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_meta(types::as_bytes(c.text)), c.want);
  }
}

TEST(PeekMeta, ReadsThreeValuesFromAnyObjectWithANonEmptyTip) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no record at all
    std::optional<MetaPeek> want;
  };
  // An empty genesis hash and a count of 0 still give a result, whereas an empty tip gives none.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, std::nullopt},
      {"full record", kSampleJson, MetaPeek{std::string(64, 'b'), 12, std::string(64, 'a')}},
      {"only the three keys", R"({"validated_tip":"t","block_count":0,"genesis_hash":""})", MetaPeek{"t", 0, ""}},
      {"empty tip", R"({"validated_tip":"","block_count":1,"genesis_hash":"g"})", std::nullopt},
      {"count as text", R"({"validated_tip":"t","block_count":"1","genesis_hash":"g"})", std::nullopt},
      {"no genesis", R"({"validated_tip":"t","block_count":1})", std::nullopt},
      {"not JSON", "chain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // peek.
    if (c.file) std::ofstream(dir.path() / "chain-meta.json") << *c.file;
    EXPECT_EQ(peek_meta(Env::posix(), dir.path()), c.want);
  }
}

TEST(WriteMeta, ReplacesTheRecordDurably) {
  TempDir dir;
  testing::FaultEnv env;
  ASSERT_TRUE(write_meta(env, dir.path(), sample()));
  EXPECT_EQ(read_meta(env, dir.path()), sample());
  // Syncing the temporary before the rename keeps a crash from leaving the real name on incomplete
  // data; the directory sync then makes the rename itself last.
  EXPECT_EQ(env.log, (std::vector<std::string>{"open-truncate chain-meta.json.tmp", "append chain-meta.json.tmp",
                                               "sync chain-meta.json.tmp", "close chain-meta.json.tmp",
                                               "rename chain-meta.json.tmp chain-meta.json", "sync-dir"}));
}

}  // namespace
}  // namespace quintaros::storage
