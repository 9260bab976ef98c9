/*
 * Checks how inputs, transactions and block bodies are read and written as JSON and as binary.
 * Hand-written texts pin down the accepted shapes, the optional fields and the error messages,
 * while objects from ChainFixture go through a full round trip with real field values. The binary
 * tests fix exact sizes, so a change in the encoding's layout shows up as a different byte count.
 */
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "ledger/aggregate.h"
#include "ledger/tx.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::ledger {
namespace {

using aggregate::BlockBody;
using tx::Input;
using tx::Transaction;

std::string sig_json(uint8_t r, uint8_t s) {
  auto arr = [](uint8_t v) {
    std::string out = "[";
    for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(v);
    return out + "]";
  };
  // Doubled braces are fmt's escape for literal ones. The text has no spaces, so it can be
  // compared directly with what to_json_string writes.
  return fmt::format("{{\"r\":{},\"s\":{}}}", arr(r), arr(s));
}
std::string bytes_json(uint8_t v) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

TEST(InputForms, JsonAndBinary) {
  const std::string plain = fmt::format("{{\"commit\":{},\"sig\":{}}}", bytes_json(1), sig_json(2, 3));
  // The text leaves out input_key and key_sig. A missing optional field reads as empty, but the
  // writer still puts it out, as null.
  auto in = types::from_json<Input>(plain);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->input_key);
  EXPECT_FALSE(in->key_sig);
  EXPECT_EQ(types::to_json_string(*in),
            fmt::format("{{\"commit\":{},\"sig\":{},\"input_key\":null,\"key_sig\":null}}", bytes_json(1), sig_json(2, 3)));
  // 32 bytes of commitment, 64 of signature and one tag byte for each of the two empty options: 32
  // + 64 + 1 + 1 = 98.
  EXPECT_EQ(types::to_binary(*in).size(), 98u);
  Input both = *in;
  // An all-zero value still counts as present, so the key adds 32 bytes and its signature 64: 98 +
  // 96 = 194.
  both.input_key = types::Bytes32{};
  both.key_sig = crypto::SchnorrSig{};
  EXPECT_EQ(types::to_binary(both).size(), 194u);
  EXPECT_EQ(types::from_binary<Input>(types::to_binary(both)), both);

  struct Case {
    std::string text, error;
  };
  // The array form may drop only the optional fields at its end. A single element lacks the
  // required sig, and the error names the full count of four.
  const std::vector<Case> refusals = {
      {fmt::format("{{\"sig\":{}}}", sig_json(2, 3)), "missing field `commit`"},
      {fmt::format("[{}]", bytes_json(1)), "invalid length 1, expected struct Input with 4 elements"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = types::from_json<Input>(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  EXPECT_EQ(types::from_json<Input>(fmt::format("[{},{}]", bytes_json(1), sig_json(2, 3))), in);
}

TEST(TransactionForms, RoundTripOfARealTransaction) {
  testing::ChainFixture f;
  std::vector<testing::Coin> coins;
  // Leaving the coinbase unbound affects only its own kernel and offset. The coin it yields can
  // still be spent by the bound transaction below.
  f.coinbase_tx(1, 1000, false, &coins);
  const Transaction t = f.spend_tx(coins, {990}, {.kernel_offset = true, .fee = 10});
  const std::string text = types::to_json_string(t);
  EXPECT_EQ(text.find("{\"version\":2,\"inputs\":"), 0u);
  auto back = types::from_json<Transaction>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->txid(), t.txid());
  // Both offsets are absent here too, but they are optional, so version is the field that gets
  // reported.
  auto missing = types::from_json<Transaction>("{\"inputs\":[],\"outputs\":[],\"kernels\":[]}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `version`"), std::string::npos);
}

// Readings of a transaction with empty lists: what is accepted, and the error of what is not.
TEST(TransactionForms, ReadingsAndRefusals) {
  const std::string lists = R"("inputs":[],"outputs":[],"kernels":[])";
  const std::string plain =
      R"({"version":7,"inputs":[],"outputs":[],"kernels":[],"stealth_offset":null,"kernel_offset":null})";
  struct Case {
    std::string text;
    std::string result;  // the compact form read back, or the start of the error
  };
  // An array of four or six elements is read, since the two offsets at the end may be left out;
  // three is too short. version must fit in 32 bits, so 4294967295 is accepted and 4294967296
  // refused. An unknown key is skipped together with its nested value.
  const std::vector<Case> cases = {
      {"{\"version\":7," + lists + "}", plain},
      {"{\"version\":7," + lists + ",\"stealth_offset\":null,\"kernel_offset\":null}", plain},
      {"{\"zzz\":{\"a\":[1,\"b\"]},\"version\":7," + lists + "}", plain},
      {"[7,[],[],[]]", plain},
      {"[7,[],[],[],null,null]", plain},
      {"[7,[],[]]", "invalid length 3, expected struct Transaction with 6 elements"},
      {"{\"version\":4294967295," + lists + "}",
       R"({"version":4294967295,"inputs":[],"outputs":[],"kernels":[],"stealth_offset":null,"kernel_offset":null})"},
      {"{\"version\":4294967296," + lists + "}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"version\":-1," + lists + "}", "invalid value: integer `-1`, expected u32"},
      {"{\"version\":7,\"inputs\":[],\"inputs\":[],\"outputs\":[],\"kernels\":[]}", "duplicate field `inputs`"},
      {"{\"version\":7,\"inputs\":{},\"outputs\":[],\"kernels\":[]}", "invalid type: map, expected a sequence"},
      {"{\"version\":7,\"inputs\":[]}", "missing field `outputs`"},
      {"\"tx\"", "invalid type: string \"tx\", expected struct Transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = types::from_json<Transaction>(c.text);
    // Both outcomes become one string, so a single comparison serves every row. Cutting it to the
    // expected length lets an error carry more text after the part that is checked.
    const std::string got = t ? types::to_json_string(*t) : t.error().to_string();
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }
}

TEST(InputForms, BinaryWidthsAndOptionTags) {
  Input in{{}, {}, std::nullopt, std::nullopt};
  Input key = in, sig = in, both = in;
  key.input_key = types::Bytes32{};
  sig.key_sig = crypto::SchnorrSig{};
  both.input_key = types::Bytes32{};
  both.key_sig = crypto::SchnorrSig{};
  // Each option is encoded on its own: 98 + 32 = 130 with only the key, 98 + 64 = 162 with only
  // the key signature, and 194 with both.
  const std::vector<std::pair<const Input*, size_t>> widths = {{&in, 98}, {&key, 130}, {&sig, 162}, {&both, 194}};
  for (const auto& [input, width] : widths) {
    SCOPED_TRACE(width);
    const types::Bytes b = types::to_binary(*input);
    EXPECT_EQ(b.size(), width);
    EXPECT_EQ(types::from_binary<Input>(b), *input);
  }
  types::Bytes tagged = types::to_binary(in);
  // Byte 96 comes right after the 32-byte commitment and the 64-byte signature, and is 0 for an
  // empty option. Setting it to 2 must make the read fail, not pass as some present value.
  ASSERT_EQ(tagged[96], 0);
  tagged[96] = 2;  // the input_key tag
  EXPECT_FALSE(types::from_binary<Input>(tagged));
}

TEST(BlockBodyForms, JsonAndBinary) {
  auto body = types::from_json<BlockBody>("{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"extra\":{\"a\":[1]}}");
  ASSERT_TRUE(body);
  EXPECT_EQ(types::to_json_string(*body),
            "{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"stealth_offset\":null,\"kernel_offset\":null}");
  // Three elements are enough because the offsets may be left out. Two, as tried next, would lack
  // the kernels.
  EXPECT_EQ(types::from_json<BlockBody>("[[],[],[]]"), body);
  auto short_array = types::from_json<BlockBody>("[[],[]]");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().to_string().find("invalid length 2, expected struct BlockBody with 5 elements"),
            std::string::npos);
  auto twice = types::from_json<BlockBody>("{\"inputs\":[],\"inputs\":[],\"outputs\":[],\"kernels\":[]}");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `inputs`"), std::string::npos);

  testing::ChainFixture f;
  // With no transactions the body holds just the coinbase for the next height: one output, one
  // kernel and no inputs. next_body is const, so the ledger does not move.
  const BlockBody real = f.next_body({});
  EXPECT_EQ(types::from_binary<BlockBody>(types::to_binary(real)), real);
  EXPECT_EQ(types::from_json<BlockBody>(types::to_json_string(real)), real);
}

}  // namespace
}  // namespace quintaros::ledger
