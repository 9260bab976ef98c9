// Integers modulo l = 2^252 + 27742317777372353535851937790883648493, the order of the
// Ristretto255 group.
//
// A Scalar always holds its canonical value (below l) in four 64-bit limbs. Every
// operation is constant time except batch_invert, whose time depends on the count only,
// and the recodings marked _vartime. Secret scalars call wipe() (or live in a record
// that does) before their storage is released. Plain values; thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quintaros::crypto {

class Scalar {
 public:
  Scalar() : v_{0, 0, 0, 0} {}  // zero

  static Scalar zero() { return Scalar(); }
  static Scalar one();
  static Scalar from_u64(uint64_t v);
  // The 32 bytes read little endian; none when the value is l or more.
  static std::optional<Scalar> from_canonical(std::span<const uint8_t, 32> b);
  // 64 bytes read as one little-endian 512-bit integer, reduced mod l.
  static Scalar from_wide(std::span<const uint8_t, 64> b);

  std::array<uint8_t, 32> to_bytes() const;

  Scalar operator+(const Scalar& o) const;
  Scalar operator-(const Scalar& o) const;
  Scalar operator*(const Scalar& o) const;
  Scalar operator-() const;
  Scalar& operator+=(const Scalar& o) { return *this = *this + o; }
  Scalar& operator-=(const Scalar& o) { return *this = *this - o; }
  Scalar& operator*=(const Scalar& o) { return *this = *this * o; }

  // The inverse mod l; zero maps to zero. Constant time.
  Scalar invert() const;
  // Inverts every entry in place with one inversion. Precondition: all nonzero (a zero
  // entry makes every result zero). Time depends on the count only.
  static void batch_invert(std::span<Scalar> xs);

  bool is_zero() const;
  bool operator==(const Scalar& o) const;  // constant time
  void wipe();                             // sodium_memzero of the limbs

  // Signed radix-16 digits d[0..63] in [-8, 8] with value = sum d[i] * 16^i. Constant time.
  std::array<int8_t, 64> to_radix16() const;
  // Width-w NAF (2 <= w <= 8): 256 digits, each zero or odd in (-2^(w-1), 2^(w-1)), and
  // nonzero digits at least w apart. Time depends on the value: public scalars only.
  std::array<int8_t, 256> to_wnaf_vartime(int w) const;

  const std::array<uint64_t, 4>& limbs() const { return v_; }

 private:
  explicit Scalar(std::array<uint64_t, 4> v) : v_(v) {}
  std::array<uint64_t, 4> v_;
};

}  // namespace quintaros::crypto
