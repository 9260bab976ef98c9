// Debug texts of inputs, transactions and block bodies, and the key order of their
// generic JSON values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_fixture.h"
#include "ledger/aggregate.h"
#include "ledger/tx.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::ledger {
namespace {

using aggregate::BlockBody;
using crypto::SchnorrSig;
using tx::Input;
using tx::Transaction;

std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a;
  a.fill(v);
  return a;
}
SchnorrSig sig(uint8_t r, uint8_t s) { return {filled(r), filled(s)}; }

// "[v, v, ..., v]" with n entries, as Debug shows a byte array.
std::string list(uint8_t v, size_t n = 32) {
  std::string out = "[";
  // to_string widens the byte to an int, so 7 prints as a number and not as a character. With v =
  // 7 and n = 3 the text is [7, 7, 7]; n = 0 gives [].
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(v);
  return out + "]";
}
std::string sig_text(uint8_t r, uint8_t s) { return "SchnorrSig { r: " + list(r) + ", s: " + list(s) + " }"; }

// Small records with distinct bytes in every field, so a field shown out of place is seen.
struct Records {
  // Values are given in the declared order of the fields, so reordering Input, Output or TxKernel
  // means reordering them here. plain leaves both optional key fields empty and bound sets both,
  // which covers the None and the Some texts.
  Input plain{{filled(1)}, sig(2, 3), std::nullopt, std::nullopt};
  Input bound{{filled(4)}, sig(5, 6), filled(7), sig(8, 9)};
  crypto::Output output{crypto::OutputFeature::Coinbase, {filled(10)}, {{1, 2}}, filled(11), filled(12), 13, {14},
                        sig(15, 16)};
  crypto::TxKernel kernel{crypto::KernelFeature::Coinbase, 0, 600, 3, {filled(17)}, sig(18, 19), std::nullopt,
                          std::nullopt};

  // The expected texts repeat the byte values by hand and are not derived from the records, so a
  // value changed above must be changed here as well.
  const std::string plain_text = "Input { commit: Commitment(" + list(1) + "), sig: " + sig_text(2, 3) +
                                 ", input_key: None, key_sig: None }";
  const std::string bound_text = "Input { commit: Commitment(" + list(4) + "), sig: " + sig_text(5, 6) +
                                 ", input_key: Some(" + list(7) + "), key_sig: Some(" + sig_text(8, 9) + ") }";
  const std::string output_text = "Output { features: Coinbase, commit: Commitment(" + list(10) +
                                  "), range_proof: RangeProofBytes([1, 2]), ephemeral_pk: " + list(11) +
                                  ", output_pk: " + list(12) + ", view_tag: 13, payload: [14], sender_sig: " +
                                  sig_text(15, 16) + " }";
  const std::string kernel_text = "TxKernel { feature: Coinbase, fee_darks: 0, reward_darks: 600, lock_height: 3, "
                                  "excess: Commitment(" + list(17) + "), excess_sig: " + sig_text(18, 19) +
                                  ", stealth_excess: None, stealth_sig: None }";
};

TEST(DebugText, InputsTransactionsAndBodies) {
  const Records r;
  // The transaction sets only the stealth offset and the body only the kernel offset, so a text
  // that swapped the two would fail. The body also holds its output twice, which brings the
  // separator between outputs into the text.
  const Transaction t{2, {r.plain, r.bound}, {r.output}, {r.kernel}, filled(20), std::nullopt};
  const BlockBody body{{r.bound}, {r.output, r.output}, {r.kernel}, std::nullopt, filled(21)};
  // Runs from the opening bracket of the transaction's inputs to the closing bracket of its
  // kernels. The body holds different lists, so its row spells them out.
  const std::string lists = "[" + r.plain_text + ", " + r.bound_text + "], outputs: [" + r.output_text +
                            "], kernels: [" + r.kernel_text + "]";
  struct Row {
    std::string name, got, want;
  };
  const std::vector<Row> rows = {
      {"plain input", r.plain.debug_string(), r.plain_text},
      {"bound input", r.bound.debug_string(), r.bound_text},
      {"transaction", t.debug_string(),
       "Transaction { version: 2, inputs: " + lists + ", stealth_offset: Some(" + list(20) + "), kernel_offset: None }"},
      {"empty transaction", Transaction{}.debug_string(),
       "Transaction { version: 0, inputs: [], outputs: [], kernels: [], stealth_offset: None, kernel_offset: None }"},
      {"body", body.debug_string(),
       "BlockBody { inputs: [" + r.bound_text + "], outputs: [" + r.output_text + ", " + r.output_text +
           "], kernels: [" + r.kernel_text + "], stealth_offset: None, kernel_offset: Some(" + list(21) + ") }"},
      {"empty body", BlockBody{}.debug_string(),
       "BlockBody { inputs: [], outputs: [], kernels: [], stealth_offset: None, kernel_offset: None }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
    // The debug text has to stay on one line, whatever the record holds.
    EXPECT_EQ(row.got.find('\n'), std::string::npos);
  }
}

// Object keys of a generic value, in the order it holds them.
std::vector<std::string> keys(const nlohmann::json& v) {
  std::vector<std::string> out;
  // nlohmann::json keeps an object in a sorted map by default, so items() gives ascending keys
  // whatever order they were inserted in.
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// In declared order sig comes straight after commit; here it comes last. A generic value that kept
// the declared order would therefore fail against this list.
const std::vector<std::string> kInputKeys = {"commit", "input_key", "key_sig", "sig"};
const std::vector<std::string> kOutputKeys = {"commit",  "ephemeral_pk", "features",   "output_pk",
                                              "payload", "range_proof",  "sender_sig", "view_tag"};
const std::vector<std::string> kKernelKeys = {"excess",       "excess_sig",   "feature",        "fee_darks",
                                              "lock_height",  "reward_darks", "stealth_excess", "stealth_sig"};

TEST(GenericValue, TransactionAndBodyKeysAscendWithTheSameValues) {
  testing::ChainFixture f;
  std::vector<testing::Coin> coins;
  // This coinbase is only a source for a coin and is not applied to the ledger. spend_tx works
  // from the coin's output, blind and secret alone.
  f.coinbase_tx(1, 1000, true, &coins);
  // The 1000 is split into 600 + 390 and a fee of 10. Two outputs are needed because outputs[1] is
  // read below. With bind on by default and kernel_offset set, both offsets and the input's key
  // fields hold values.
  const Transaction t = f.spend_tx(coins, {600, 390}, {.kernel_offset = true, .fee = 10});
  // The fields are copied across without merge, so the lists keep the transaction's order and the
  // same key checks fit both values.
  BlockBody body{t.inputs, t.outputs, t.kernels, t.stealth_offset, t.kernel_offset};

  const nlohmann::json tv = types::to_json_value(t);
  EXPECT_EQ(keys(tv), (std::vector<std::string>{"inputs", "kernel_offset", "kernels", "outputs", "stealth_offset",
                                                "version"}));
  const nlohmann::json bv = types::to_json_value(body);
  EXPECT_EQ(keys(bv), (std::vector<std::string>{"inputs", "kernel_offset", "kernels", "outputs", "stealth_offset"}));
  for (const nlohmann::json* v : {&tv, &bv}) {
    // This check is fatal because operator[] on a const array does no bounds check, and element 0
    // is read next.
    ASSERT_FALSE((*v)["inputs"].empty());
    EXPECT_EQ(keys((*v)["inputs"][0]), kInputKeys);
    EXPECT_EQ(keys((*v)["outputs"][1]), kOutputKeys);
    EXPECT_EQ(keys((*v)["kernels"][0]), kKernelKeys);
    EXPECT_EQ(keys((*v)["inputs"][0]["sig"]), (std::vector<std::string>{"r", "s"}));
  }
  // The same values as the streamed form, which keeps declared order.
  EXPECT_EQ(tv, nlohmann::json::parse(types::to_json_string(t)));
  // Parsing the text into nlohmann::json sorts its keys, so this compares only the values. The
  // search in the raw text below is what checks the declared order.
  EXPECT_EQ(bv, nlohmann::json::parse(types::to_json_string(body)));
  EXPECT_EQ(types::to_json_string(t).find(R"({"version":2,"inputs":[{"commit":)"), 0u);
  // The value holds its keys in ascending order, so getting the original back shows that fields
  // are matched by name and not by position. from_json_content must agree with from_json_value on
  // the same input.
  EXPECT_EQ(types::from_json_value<Transaction>(tv), t);
  EXPECT_EQ(types::from_json_value<BlockBody>(bv), body);
  EXPECT_EQ(types::from_json_content<Transaction>(tv), t);
}

}  // namespace
}  // namespace quintaros::ledger
