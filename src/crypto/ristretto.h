// The Ristretto255 group (RFC 9496): a prime-order group of order l built on the
// twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19).
//
// A Point holds extended coordinates (X:Y:Z:T) of one representative of its class;
// equality is class equality, so never compare coordinates. decode accepts only
// canonical encodings; 32 zero bytes are the identity. Plain names are constant
// time; mul_vartime leaks its scalar through timing and is for public data only.
// Plain values; every function is pure and thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/field25519.h"
#include "crypto/scalar.h"

namespace quintaros::crypto {

namespace detail {
// x = X/Z, y = Y/Z, x*y = T/Z, over either field representation. Limbs tight.
template <typename F>
struct BasicExtended {
  F X, Y, Z, T;
};
using Extended = BasicExtended<field::Fe>;
}  // namespace detail

class Point {
 public:
  Point();  // identity

  static Point identity() { return Point(); }
  static const Point& base();  // B
  // Canonical encodings of group elements only; none otherwise.
  static std::optional<Point> decode(std::span<const uint8_t, 32> b);
  // out[i] = decode(in[i]), several at a time with their square roots interleaved:
  // faster than one by one from two points on. Sizes must be equal (fatal otherwise).
  static void decode_batch(std::span<const std::array<uint8_t, 32>> in, std::span<std::optional<Point>> out);
  // RFC 9496 element derivation: each 32-byte half mapped, the two images added.
  static Point from_uniform_bytes(std::span<const uint8_t, 64> b);

  // The canonical encoding. A point made by decode keeps its bytes and returns them
  // without the inverse square root; arithmetic results do not carry them.
  std::array<uint8_t, 32> encode() const;

  Point operator+(const Point& o) const;
  Point operator-(const Point& o) const;
  Point operator-() const;
  Point& operator+=(const Point& o) { return *this = *this + o; }
  Point& operator-=(const Point& o) { return *this = *this - o; }

  // k*P, constant time in k and P (signed radix 16, table lookups by masking).
  Point mul(const Scalar& k) const;
  // k*in[i] into out[i] (out.size() must equal in.size()), constant time in k and the
  // points; four at a time where the processor has AVX2, else one by one.
  static void mul_many(std::span<const Point> in, const Scalar& k, std::span<Point> out);
  // k*P by width-5 NAF; time depends on k. Public scalars only.
  Point mul_vartime(const Scalar& k) const;

  bool is_identity() const;
  bool operator==(const Point& o) const;  // constant time

  // Encodes in[i] into out[i]; out.size() must equal in.size().
  static void batch_encode(std::span<const Point> in, std::span<std::array<uint8_t, 32>> out);

  explicit Point(const detail::Extended& e) : p_(e) {}
  const detail::Extended& extended() const { return p_; }

 private:
  detail::Extended p_;
  std::array<uint8_t, 32> encoding_{};
  bool has_encoding_ = false;
};

// k*B, constant time, from a table of multiples of B built once on first use.
Point mul_base(const Scalar& k);

}  // namespace quintaros::crypto
