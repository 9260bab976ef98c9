#include "crypto/schnorr_batch.h"

#include <gtest/gtest.h>

#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "inputs.h"

namespace quintaros::crypto::schnorr {
namespace {

using test_support::random_scalar;

struct Signed {
  Point P, G;
  std::array<uint8_t, 8> msg;
  SchnorrSig sig;
};

const Point& other_generator() {
  static const Point g = Point::from_uniform_bytes(std::array<uint8_t, 64>{7});
  return g;
}

// Signature i: under B, H and another generator in turn, on its own message.
Signed make(size_t i) {
  const Point gens[] = {generator_b(), generator_h(), other_generator()};
  Signed s;
  s.G = gens[i % 3];
  const Scalar x = random_scalar();
  s.P = s.G.mul(x);
  s.msg = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 'm', 's', 'g'};
  s.sig = sign(x, s.G, s.msg);
  return s;
}

std::vector<Signed> make_all(size_t n) {
  std::vector<Signed> v;
  for (size_t i = 0; i < n; ++i) v.push_back(make(i));
  return v;
}

// How the keys enter the batch: decoded, still encoded, or every other one encoded.
enum class Keys { Decoded, Encoded, Mixed };
constexpr Keys kAllKeyForms[] = {Keys::Decoded, Keys::Encoded, Keys::Mixed};
const char* name_of(Keys k) { return k == Keys::Decoded ? "decoded" : k == Keys::Encoded ? "encoded" : "mixed"; }

Batch batch_of(const std::vector<Signed>& v, Keys keys = Keys::Decoded) {
  Batch b;
  for (size_t i = 0; i < v.size(); ++i) {
    const Signed& s = v[i];
    if (keys == Keys::Encoded || (keys == Keys::Mixed && i % 2 == 1)) {
      b.add_encoded(s.P.encode(), s.G, s.msg, s.sig);
    } else {
      b.add(s.P, s.G, s.msg, s.sig);
    }
  }
  return b;
}

Scalar s_of(const SchnorrSig& sig) { return *Scalar::from_canonical(sig.s); }

TEST(SchnorrBatch, AcceptsValidMixedBatchesOfEverySize) {
  EXPECT_TRUE(Batch().verify());
  for (size_t n : {1, 2, 17, 201}) {
    const auto v = make_all(n);
    for (Keys keys : kAllKeyForms) {
      const Batch b = batch_of(v, keys);
      for (unsigned workers : {1u, 4u}) {
        EXPECT_TRUE(b.verify(workers)) << n << " signatures, " << workers << " workers, keys " << name_of(keys);
      }
    }
  }
}

// Each fault makes the single check fail; the batch must fail wherever the item sits.
struct Fault {
  const char* name;
  void (*apply)(Signed&);
};
const Fault kFaults[] = {
    {"other message", [](Signed& s) { s.msg[7] ^= 1; }},
    {"signed under the other generator",
     [](Signed& s) {
       // A valid signature for the same secret's key under B or H, checked under the other.
       const Scalar x = random_scalar();
       const bool under_b = s.G == generator_b();
       const Point& signer = under_b ? generator_h() : generator_b();
       s.G = under_b ? generator_b() : generator_h();
       s.P = signer.mul(x);
       s.sig = sign(x, signer, s.msg);
       ASSERT_TRUE(verify(s.P, signer, s.msg, s.sig));
     }},
    {"other key", [](Signed& s) { s.P = s.P + generator_b(); }},
    {"s off by one", [](Signed& s) { s.sig.s = (s_of(s.sig) + Scalar::one()).to_bytes(); }},
    {"s not canonical", [](Signed& s) { s.sig.s.fill(0xff); }},
    {"r not a point", [](Signed& s) { s.sig.r.fill(0xff); }},
};

TEST(SchnorrBatch, OneBadItemAnywhereFailsTheBatch) {
  const auto good = make_all(17);
  for (const Fault& f : kFaults) {
    for (size_t at : {size_t{0}, size_t{8}, size_t{16}}) {
      auto v = good;
      f.apply(v[at]);
      ASSERT_FALSE(verify(v[at].P, v[at].G, v[at].msg, v[at].sig)) << f.name;
      for (Keys keys : kAllKeyForms) {
        const Batch b = batch_of(v, keys);
        for (unsigned workers : {1u, 3u}) {
          EXPECT_FALSE(b.verify(workers)) << f.name << " at " << at << ", keys " << name_of(keys);
        }
      }
    }
  }
}

TEST(SchnorrBatch, AnEncodedKeyThatIsNoPointFailsTheBatch) {
  const auto v = make_all(17);
  std::array<uint8_t, 32> not_a_point;
  not_a_point.fill(0xff);
  ASSERT_FALSE(Point::decode(not_a_point));
  for (size_t at : {size_t{0}, size_t{8}, size_t{16}}) {
    Batch b;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i == at) b.add_encoded(not_a_point, v[i].G, v[i].msg, v[i].sig);
      else b.add_encoded(v[i].P.encode(), v[i].G, v[i].msg, v[i].sig);
    }
    for (unsigned workers : {1u, 3u}) EXPECT_FALSE(b.verify(workers)) << "at " << at;
  }
}

TEST(SchnorrBatch, TwoBadItemsThatCancelUnderEqualWeightsAreRefused) {
  // s_1 + d and s_2 - d: each equation fails, their plain sum holds.
  auto v = make_all(6);
  const Scalar d = random_scalar();
  v[0].sig.s = (s_of(v[0].sig) + d).to_bytes();
  v[3].sig.s = (s_of(v[3].sig) - d).to_bytes();  // both under B
  ASSERT_EQ(v[0].G, v[3].G);
  const Batch b = batch_of(v);
  for (int round = 0; round < 8; ++round) EXPECT_FALSE(b.verify());
}

TEST(SchnorrBatch, AcceptsTheIdentityKeyWhereTheSingleCheckDoes) {
  // The single check accepts the identity as key with s = 0 and R the identity; so must the batch.
  Signed s = make(0);
  s.P = Point::identity();
  s.sig.r = {};
  s.sig.s = {};
  ASSERT_TRUE(verify(s.P, s.G, s.msg, s.sig));
  EXPECT_TRUE(batch_of({s}).verify());
}

}  // namespace
}  // namespace quintaros::crypto::schnorr
