#include "crypto/ristretto.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <valgrind/memcheck.h>

#include "crypto/detail/edwards.h"
#include "crypto/generators.h"
#include "inputs.h"
#include "support/vectors.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

using test_support::random_scalar;

std::array<uint8_t, 32> hex32(const std::string& h) {
  auto b = types::from_hex(h);
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(b && b->size() == 32) << h;
  if (b) std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::array<uint8_t, 32> random_point_bytes() {
  std::array<uint8_t, 32> p;
  crypto_core_ristretto255_random(p.data());
  return p;
}

class RistrettoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(RistrettoTest, SmallMultiplesOfTheBase) {
  const auto v = testing::load_vectors("ristretto255.json");
  Point sum;
  for (size_t i = 0; i < v["small_multiples_of_base"].size(); ++i) {
    SCOPED_TRACE(i);
    const auto want = hex32(v["small_multiples_of_base"][i]);
    const Scalar k = Scalar::from_u64(i);
    EXPECT_EQ(sum.encode(), want);
    EXPECT_EQ(mul_base(k).encode(), want);
    EXPECT_EQ(Point::base().mul(k).encode(), want);
    EXPECT_EQ(Point::base().mul_vartime(k).encode(), want);
    const auto decoded = Point::decode(want);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encode(), want);
    EXPECT_TRUE(*decoded == sum);
    EXPECT_EQ(decoded->is_identity(), i == 0);
    sum += Point::base();
  }
}

TEST_F(RistrettoTest, BadEncodingsAreRefused) {
  const auto v = testing::load_vectors("ristretto255.json");
  for (const auto& c : v["invalid_encodings"]) {
    SCOPED_TRACE(c["hex"].get<std::string>() + " " + c["why"].get<std::string>());
    EXPECT_FALSE(Point::decode(hex32(c["hex"])));
  }
}

// Batches of every length up to 11, valid and refused encodings mixed so each lands in
// every lane of the four-, two- and one-wide groups: the same answers as one by one.
TEST_F(RistrettoTest, DecodeBatchMatchesDecode) {
  const auto v = testing::load_vectors("ristretto255.json");
  std::vector<std::array<uint8_t, 32>> valid, refused;
  for (const auto& h : v["small_multiples_of_base"]) valid.push_back(hex32(h));
  for (int i = 0; i < 8; ++i) valid.push_back(random_point_bytes());
  for (const auto& c : v["invalid_encodings"]) refused.push_back(hex32(c["hex"]));
  ASSERT_FALSE(refused.empty());
  for (size_t n = 0; n <= 11; ++n)
    for (size_t shift = 0; shift < 5; ++shift) {
      SCOPED_TRACE(::testing::Message() << n << " points, pattern " << shift);
      std::vector<std::array<uint8_t, 32>> in;
      for (size_t i = 0; i < n; ++i)
        in.push_back((i + shift) % 3 == 0 ? refused[(i + shift) % refused.size()] : valid[(i * 5 + shift) % valid.size()]);
      std::vector<std::optional<Point>> out(n);
      Point::decode_batch(in, out);
      for (size_t i = 0; i < n; ++i) {
        const auto one = Point::decode(in[i]);
        ASSERT_EQ(out[i].has_value(), one.has_value()) << i;
        if (!one) continue;
        EXPECT_TRUE(*out[i] == *one) << i;
        // The coordinates, not only the kept bytes, describe the same point.
        EXPECT_EQ((*out[i] + Point()).encode(), in[i]) << i;
      }
    }
}

// Runs its body on one field arithmetic, restoring the previous choice afterwards.
class OnPath {
 public:
  explicit OnPath(field::Path p) : before_(field::wide_available()) { EXPECT_TRUE(field::force_path(p)); }
  ~OnPath() { field::force_path(before_ ? field::Path::kWide : field::Path::kPortable); }

 private:
  bool before_;
};

// Decode, encode, equality and element derivation on the four-limb field against the
// five-limb one: the same refusals (non-canonical, negative, off the curve, bit 255 set)
// and the same coordinates, not only the same class.
TEST_F(RistrettoTest, BothFieldPathsAgree) {
  if (!field::wide_supported()) GTEST_SKIP() << "processor lacks BMI2/ADX";
  const auto v = testing::load_vectors("ristretto255.json");
  std::vector<std::array<uint8_t, 32>> in;
  for (const auto& h : v["small_multiples_of_base"]) in.push_back(hex32(h));
  for (const auto& c : v["invalid_encodings"]) in.push_back(hex32(c["hex"]));
  auto with_low = [](uint8_t low, uint8_t top) {
    std::array<uint8_t, 32> b;
    b.fill(0xff);
    b[0] = low;
    b[31] = top;
    return b;
  };
  for (uint8_t low : {0xec, 0xed, 0xee, 0xef, 0xfe, 0xff}) in.push_back(with_low(low, 0x7f));  // p - 1 .. 2^255 - 1
  in.push_back(with_low(0xda, 0xff));                                                         // 2p
  for (int i = 0; i < 40; ++i) {
    auto valid = random_point_bytes();
    in.push_back(valid);
    valid[31] |= 0x80;  // the same value with bit 255 set
    in.push_back(valid);
    std::array<uint8_t, 32> any;
    randombytes_buf(any.data(), any.size());
    any[0] &= 0xfe;  // even, so the sign alone does not refuse it
    any[31] &= 0x7f;
    in.push_back(any);
    any[0] |= 1;  // odd: negative
    in.push_back(any);
  }
  std::vector<std::optional<Point>> narrow(in.size()), wide(in.size()), narrow_batch(in.size()),
      wide_batch(in.size());
  {
    OnPath on(field::Path::kPortable);
    for (size_t i = 0; i < in.size(); ++i) narrow[i] = Point::decode(in[i]);
    Point::decode_batch(in, narrow_batch);
  }
  {
    OnPath on(field::Path::kWide);
    for (size_t i = 0; i < in.size(); ++i) wide[i] = Point::decode(in[i]);
    Point::decode_batch(in, wide_batch);
  }
  size_t accepted = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "encoding " << i);
    ASSERT_EQ(wide[i].has_value(), narrow[i].has_value());
    ASSERT_EQ(wide_batch[i].has_value(), narrow[i].has_value());
    ASSERT_EQ(narrow_batch[i].has_value(), narrow[i].has_value());
    if (!narrow[i]) continue;
    ++accepted;
    for (const auto* q : {&wide[i], &wide_batch[i], &narrow_batch[i]}) {
      const auto& a = (*q)->extended();
      const auto& b = narrow[i]->extended();
      EXPECT_EQ(field::to_bytes(a.X), field::to_bytes(b.X));
      EXPECT_EQ(field::to_bytes(a.Y), field::to_bytes(b.Y));
      EXPECT_EQ(field::to_bytes(a.Z), field::to_bytes(b.Z));
      EXPECT_EQ(field::to_bytes(a.T), field::to_bytes(b.T));
    }
  }
  EXPECT_GE(accepted, 40u);

  // Computed points (no kept bytes) encode and compare alike on both.
  for (int i = 0; i < 20; ++i) {
    const Point p = mul_base(random_scalar()), q = p + Point::base();
    std::array<uint8_t, 64> h;
    randombytes_buf(h.data(), h.size());
    std::array<uint8_t, 32> enc[2], derived[2];
    bool same[2], different[2];
    for (int path = 0; path < 2; ++path) {
      OnPath on(path == 0 ? field::Path::kPortable : field::Path::kWide);
      enc[path] = (p + Point()).encode();
      derived[path] = Point::from_uniform_bytes(h).encode();
      same[path] = (p + Point()) == p;
      different[path] = p == q;
    }
    EXPECT_EQ(enc[1], enc[0]);
    EXPECT_EQ(enc[0], p.encode());
    EXPECT_EQ(derived[1], derived[0]);
    EXPECT_TRUE(same[0] && same[1]);
    EXPECT_FALSE(different[0] || different[1]);
  }
}

TEST_F(RistrettoTest, ElementDerivation) {
  const auto v = testing::load_vectors("ristretto255.json");
  for (const auto& c : v["element_derivation"]) {
    SCOPED_TRACE(c["input"].get<std::string>());
    auto in = types::from_hex(c["input"].get<std::string>());
    ASSERT_TRUE(in && in->size() == 64);
    EXPECT_EQ(Point::from_uniform_bytes(std::span<const uint8_t, 64>(in->data(), 64)).encode(), hex32(c["element"]));
  }
}

TEST_F(RistrettoTest, GeneratorsMatchPublishedEncodings) {
  const auto v = testing::load_vectors("bulletproofs.json");
  EXPECT_EQ(generator_b().encode(), hex32(v["generators"]["B"]));
  EXPECT_EQ(generator_h().encode(), hex32(v["generators"]["H"]));
}

TEST_F(RistrettoTest, MulHMatchesVariableBaseMultiplication) {
  for (int i = 0; i < 20; ++i) {
    const Scalar k = i < 2 ? Scalar::from_u64(i) : random_scalar();
    EXPECT_EQ(mul_h(k).encode(), generator_h().mul_vartime(k).encode());
  }
}

// libsodium as the independent implementation, on random elements.
TEST_F(RistrettoTest, AgreesWithLibsodium) {
  for (int i = 0; i < 200; ++i) {
    const auto a = random_point_bytes(), b = random_point_bytes();
    const auto pa = Point::decode(a), pb = Point::decode(b);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->encode(), a);

    std::array<uint8_t, 32> want;
    crypto_core_ristretto255_add(want.data(), a.data(), b.data());
    EXPECT_EQ((*pa + *pb).encode(), want);
    crypto_core_ristretto255_sub(want.data(), a.data(), b.data());
    EXPECT_EQ((*pa - *pb).encode(), want);
    EXPECT_EQ((-*pa + *pa).encode(), Point().encode());

    const Scalar k = random_scalar();
    const auto kb = k.to_bytes();
    ASSERT_EQ(crypto_scalarmult_ristretto255(want.data(), kb.data(), a.data()), 0);
    EXPECT_EQ(pa->mul(k).encode(), want);
    EXPECT_EQ(pa->mul_vartime(k).encode(), want);
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(want.data(), kb.data()), 0);
    EXPECT_EQ(mul_base(k).encode(), want);

    std::array<uint8_t, 64> h;
    randombytes_buf(h.data(), h.size());
    crypto_core_ristretto255_from_hash(want.data(), h.data());
    EXPECT_EQ(Point::from_uniform_bytes(h).encode(), want);
  }
}

// libsodium refuses an identity product with -1; here it is an ordinary result.
TEST_F(RistrettoTest, IdentityProducts) {
  const auto a = random_point_bytes();
  const Point p = *Point::decode(a);
  std::array<uint8_t, 32> out;
  const auto zero = Scalar::zero().to_bytes();
  EXPECT_EQ(crypto_scalarmult_ristretto255(out.data(), zero.data(), a.data()), -1);
  EXPECT_TRUE(p.mul(Scalar::zero()).is_identity());
  EXPECT_TRUE(p.mul_vartime(Scalar::zero()).is_identity());
  EXPECT_TRUE(mul_base(Scalar::zero()).is_identity());
  EXPECT_TRUE(Point().mul(random_scalar()).is_identity());
  const Scalar minus_one = -Scalar::one();
  EXPECT_TRUE((p.mul(minus_one) + p).is_identity());
  EXPECT_EQ(Point().encode(), (std::array<uint8_t, 32>{}));
}

// Every representative of a class encodes alike and compares equal: P, P + T2 and P + T4,
// with T2 = (0, -1) and T4 = (sqrt(-1), 0) the Edwards torsion points.
TEST_F(RistrettoTest, TorsionRepresentativesAreEqual) {
  using namespace field;
  for (int i = 0; i < 20; ++i) {
    const Point p = mul_base(random_scalar());
    const auto& e = p.extended();
    const Point plus_t2(crypto::detail::Extended{neg(e.X), neg(e.Y), e.Z, e.T});
    const Point plus_t4(crypto::detail::Extended{mul(kSqrtM1, e.Y), mul(kSqrtM1, e.X), e.Z, neg(e.T)});
    for (const Point* q : {&plus_t2, &plus_t4}) {
      EXPECT_TRUE(*q == p);
      EXPECT_EQ(q->encode(), p.encode());
      EXPECT_EQ((*q + p).encode(), (p + p).encode());
    }
    EXPECT_FALSE(p == p + Point::base());
  }
}

TEST_F(RistrettoTest, BatchEncodeMatchesEncode) {
  std::vector<Point> pts;
  for (int i = 0; i < 9; ++i) pts.push_back(mul_base(Scalar::from_u64(i)));
  // Sums and multiples (their coordinates far from Z = 1), and decoded points, which
  // keep their bytes.
  for (int i = 0; i < 12; ++i) pts.push_back(mul_base(random_scalar()) + mul_base(random_scalar()).mul(random_scalar()));
  for (int i = 0; i < 3; ++i) pts.push_back(*Point::decode(random_point_bytes()));
  std::vector<std::array<uint8_t, 32>> out(pts.size());
  Point::batch_encode(pts, out);
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(out[i], pts[i].encode());
}

// Under valgrind (memcheck) the scalar is marked undefined, so any branch or memory index
// that depends on it is reported; ctest runs every *ConstantTime* test so as
// crypto_constant_time_memcheck. Outside valgrind this only checks the results.
TEST_F(RistrettoTest, ConstantTimeMultiplications) {
  Scalar k = random_scalar();
  const Point p = mul_base(random_scalar());
  const auto want_p = p.mul_vartime(k).encode();
  const auto want_b = Point::base().mul_vartime(k).encode();
  const auto want_h = generator_h().mul_vartime(k).encode();
  VALGRIND_MAKE_MEM_UNDEFINED(&k, sizeof(k));
  auto got_p = p.mul(k).encode();
  auto got_b = mul_base(k).encode();
  auto got_h = mul_h(k).encode();
  // Five points: one group of four (four lanes where the processor has AVX2) and one alone.
  const std::vector<Point> many_in(5, p);
  std::vector<Point> many(5);
  Point::mul_many(many_in, k, many);
  std::vector<std::array<uint8_t, 32>> got_many(5);
  Point::batch_encode(many, got_many);
  VALGRIND_MAKE_MEM_DEFINED(&k, sizeof(k));
  VALGRIND_MAKE_MEM_DEFINED(got_many.data(), got_many.size() * 32);
  for (const auto& g : got_many) EXPECT_EQ(g, want_p);
  VALGRIND_MAKE_MEM_DEFINED(got_p.data(), 32);
  VALGRIND_MAKE_MEM_DEFINED(got_b.data(), 32);
  VALGRIND_MAKE_MEM_DEFINED(got_h.data(), 32);
  EXPECT_EQ(got_p, want_p);
  EXPECT_EQ(got_b, want_b);
  EXPECT_EQ(got_h, want_h);
}

}  // namespace
}  // namespace quintaros::crypto
