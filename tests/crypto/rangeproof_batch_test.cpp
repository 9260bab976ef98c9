#include "crypto/rangeproof_batch.h"

#include <gtest/gtest.h>

#include "crypto/detail/rangeproof_internal.h"
#include "crypto/rangeproof.h"
#include "inputs.h"
#include "types/bytes.h"

namespace quintaros::crypto::rangeproof {
namespace {

using test_support::random_scalar;

const types::ByteSpan kDevnet = types::as_bytes("quintaros:devnet:v8");
const types::ByteSpan kTestnet = types::as_bytes("quintaros:testnet:v8");

std::vector<Proven> prove_all(size_t n, types::ByteSpan context = kDevnet) {
  std::vector<Proven> v;
  for (size_t i = 0; i < n; ++i) {
    auto p = prove(1000 + 7919 * i, random_scalar(), context);
    if (!p) ADD_FAILURE() << "prove";
    else v.push_back(std::move(*p));
  }
  return v;
}

std::vector<BatchItem> items_of(const std::vector<Proven>& v) {
  std::vector<BatchItem> items;
  for (const auto& p : v) items.push_back({p.proof.bytes, &p.commitment});
  return items;
}

// The same items with each commitment handed over decoded, as a block's checks do.
struct DecodedItems {
  std::vector<Point> points;
  std::vector<BatchItem> items;
  explicit DecodedItems(const std::vector<Proven>& v) {
    points.reserve(v.size());
    for (const auto& p : v) {
      points.push_back(*Point::decode(p.commitment.bytes));
      items.push_back({p.proof.bytes, &p.commitment, &points.back()});
    }
  }
};

// 201 proofs: the outputs of a devnet block of 100 two-output transactions and its coinbase.
const std::vector<Proven>& many() {
  static const std::vector<Proven> v = prove_all(201);
  return v;
}

TEST(RangeProofBatch, AcceptsValidBatchesOfEverySize) {
  EXPECT_TRUE(verify_batch({}, kDevnet));
  for (size_t n : {1, 2, 17, 201}) {
    const std::vector<Proven> v(many().begin(), many().begin() + static_cast<std::ptrdiff_t>(n));
    for (unsigned workers : {1u, 4u}) {
      EXPECT_TRUE(verify_batch(items_of(v), kDevnet, workers)) << n << " proofs";
      EXPECT_TRUE(verify_batch(DecodedItems(v).items, kDevnet, workers)) << n << " proofs, commitments decoded";
    }
  }
}

TEST(RangeProofBatch, IsBoundToTheContext) { EXPECT_FALSE(verify_batch(items_of(prove_all(3)), kTestnet)); }

// Each fault makes the single check of that proof fail; so must the batch, wherever it sits.
struct Fault {
  const char* name;
  void (*apply)(Proven&);
};
const Fault kFaults[] = {
    {"under another network's context", [](Proven& p) { p = *prove(5, random_scalar(), kTestnet); }},
    {"under another transcript",
     [](Proven& p) {
       Transcript t("another:protocol");
       t.append_message("ctx", kDevnet);
       p = *detail::prove_with_transcript(t, 5, random_scalar());
     }},
    {"for another commitment", [](Proven& p) { p.commitment = prove(6, random_scalar(), kDevnet)->commitment; }},
    {"one byte of t_x changed", [](Proven& p) { p.proof.bytes[130] ^= 1; }},
    {"a point that does not decode", [](Proven& p) { std::fill_n(p.proof.bytes.begin() + 32, 32, 0xff); }},
    {"short", [](Proven& p) { p.proof.bytes.resize(640); }},
};

TEST(RangeProofBatch, OneBadProofAnywhereFailsTheBatch) {
  const std::vector<Proven> good(many().begin(), many().begin() + 17);
  for (const Fault& f : kFaults) {
    for (size_t at : {size_t{0}, size_t{8}, size_t{16}}) {
      auto v = good;
      f.apply(v[at]);
      ASSERT_FALSE(verify(v[at].proof.bytes, v[at].commitment, kDevnet)) << f.name;
      for (unsigned workers : {1u, 3u}) {
        EXPECT_FALSE(verify_batch(items_of(v), kDevnet, workers)) << f.name << " at " << at;
        EXPECT_FALSE(verify_batch(DecodedItems(v).items, kDevnet, workers)) << f.name << " at " << at << ", decoded";
      }
    }
  }
}

TEST(RangeProofBatch, TwoProofsSwappedBetweenCommitmentsFail) {
  auto v = prove_all(4);
  std::swap(v[1].commitment, v[2].commitment);
  EXPECT_FALSE(verify_batch(items_of(v), kDevnet));
}

}  // namespace
}  // namespace quintaros::crypto::rangeproof
