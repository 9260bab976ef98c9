/*
 * Checks that verifying range proofs as a batch gives the verdict that checking them one by one
 * would. Valid proofs are made first, and tests that need a bad one spoil a copy. The batch then
 * runs over items carrying the encoded commitment alone and over items that also carry the decoded
 * point, with one worker and with several. The last test adds a Schnorr batch and compares the
 * joint check with the two separate ones.
 */
#include "crypto/rangeproof_batch.h"

#include <gtest/gtest.h>

#include "crypto/detail/rangeproof_internal.h"
#include "crypto/generators.h"
#include "crypto/rangeproof.h"
#include "crypto/schnorr.h"
#include "inputs.h"
#include "types/bytes.h"

namespace quintaros::crypto::rangeproof {
namespace {

using test_support::random_scalar;

// The two contexts differ only in the network name, which must be enough to make a proof for one
// fail under the other.
const types::ByteSpan kDevnet = types::as_bytes("quintaros:devnet:v8");
const types::ByteSpan kTestnet = types::as_bytes("quintaros:testnet:v8");

// Amounts run 1000, 8919, 16838 and so on, each with a random blinding scalar. A failed proof is
// recorded as a test failure and left out, so the result can be shorter than n.
std::vector<Proven> prove_all(size_t n, types::ByteSpan context = kDevnet) {
  std::vector<Proven> v;
  for (size_t i = 0; i < n; ++i) {
    auto p = prove(1000 + 7919 * i, random_scalar(), context);
    if (!p) ADD_FAILURE() << "prove";
    else v.push_back(std::move(*p));
  }
  return v;
}

// The items point at the commitments inside v, so v must outlive them and must not be resized
// meanwhile.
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
    // Each item keeps the address of an element of points. Without the reserve, a later push_back
    // could reallocate and leave the earlier addresses dangling.
    points.reserve(v.size());
    for (const auto& p : v) {
      // Needs a commitment that decodes. The faults below respect this: they spoil proof bytes or
      // put in another commitment made by prove.
      points.push_back(*Point::decode(p.commitment.bytes));
      items.push_back({p.proof.bytes, &p.commitment, &points.back()});
    }
  }
};

// 201 proofs: the outputs of a devnet block of 100 two-output transactions and its coinbase.
const std::vector<Proven>& many() {
  // Built on the first call and shared from then on; the tests copy a prefix of it and change only
  // the copy.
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

// The temporary vector lives until the whole expression ends, so the item pointers hold throughout
// the call.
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
       // The proof is built on a transcript with a label of its own, so its challenges are not the
       // ones the verifier derives.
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
    // The first, middle and last of the 17 positions.
    for (size_t at : {size_t{0}, size_t{8}, size_t{16}}) {
      // A fresh copy each time, so that exactly one proof is bad.
      auto v = good;
      f.apply(v[at]);
      // The single check has to refuse the proof first; otherwise a refusal by the batch would say
      // nothing about this fault.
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
  // The batch still holds the same proofs and the same commitments, and only the pairing of 1 and
  // 2 is wrong. Checks on totals alone would miss this.
  std::swap(v[1].commitment, v[2].commitment);
  EXPECT_FALSE(verify_batch(items_of(v), kDevnet));
}

// Proofs and signatures in one multiplication: every mix of valid ones holds, and one
// bad proof or one bad signature anywhere fails it, as the two batches apart say.
TEST(RangeProofBatch, ProofsAndSignaturesInOneSum) {
  const std::vector<Proven> good(many().begin(), many().begin() + 9);
  struct Sig {
    Point P, G;
    std::array<uint8_t, 4> msg;
    SchnorrSig sig;
  };
  const Point other = Point::from_uniform_bytes(std::array<uint8_t, 64>{9});
  std::vector<Sig> sigs;
  for (size_t i = 0; i < 12; ++i) {
    Sig s;
    // Bases alternate, so one batch mixes three of them: signatures 0, 3, 6 and 9 use generator_b,
    // for example.
    s.G = i % 3 == 0 ? generator_b() : i % 3 == 1 ? generator_h() : other;
    const Scalar x = random_scalar();
    s.P = s.G.mul(x);
    s.msg = {static_cast<uint8_t>(i), 'j', 'o', 'b'};
    s.sig = schnorr::sign(x, s.G, s.msg);
    sigs.push_back(s);
  }
  auto batch_of = [](const std::vector<Sig>& v) {
    schnorr::Batch b;
    for (const Sig& s : v) b.add(s.P, s.G, s.msg, s.sig);
    return b;
  };
  struct Row {
    const char* name;
    size_t proofs, signatures;
    int bad_proof = -1;      // index spoiled, or none
    int bad_signature = -1;  // index spoiled, or none
    bool nonce_not_a_point = false;
  };
  // The spoiled indices cover the ends as well as the middle: 8 is the last of 9 proofs, 0 the
  // first signature and 11 the last of 12.
  const Row rows[] = {
      {"nothing", 0, 0},
      {"proofs alone", 9, 0},
      {"signatures alone", 0, 12},
      {"both", 9, 12},
      {"a bad proof in the middle", 9, 12, 4},
      {"a bad proof, no signatures", 9, 0, 8},
      {"a bad signature in the middle", 9, 12, -1, 6},
      {"a bad signature, no proofs", 0, 12, -1, 0},
      {"a nonce that is no point", 9, 12, -1, 11, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Proven> proofs(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(row.proofs));
    std::vector<Sig> signed_(sigs.begin(), sigs.begin() + static_cast<std::ptrdiff_t>(row.signatures));
    if (row.bad_proof >= 0) proofs[static_cast<size_t>(row.bad_proof)].proof.bytes[130] ^= 1;
    if (row.bad_signature >= 0) {
      auto& sig = signed_[static_cast<size_t>(row.bad_signature)].sig;
      // Bytes of 0xff decode to no point, so this fails at decoding. The other branch adds one to
      // s and keeps it a canonical scalar, so only the signature equation can refuse it.
      if (row.nonce_not_a_point) sig.r.fill(0xff);
      else sig.s = (*Scalar::from_canonical(sig.s) + Scalar::one()).to_bytes();
    }
    const schnorr::Batch batch = batch_of(signed_);
    const bool apart = verify_batch(items_of(proofs), kDevnet) && batch.verify();
    // Pins the separate verdict to what the row spoiled before it serves as the reference for the
    // joint check; two wrong answers that agree would otherwise pass.
    EXPECT_EQ(apart, row.bad_proof < 0 && row.bad_signature < 0);
    for (unsigned workers : {1u, 3u}) {
      EXPECT_EQ(verify_batch_with(items_of(proofs), kDevnet, batch, workers), apart) << workers << " workers";
      EXPECT_EQ(verify_batch_with(DecodedItems(proofs).items, kDevnet, batch, workers), apart) << workers << " workers";
    }
  }
}

}  // namespace
}  // namespace quintaros::crypto::rangeproof
