#include "crypto/detail/rangeproof_msm.h"

#include <array>
#include <vector>

#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto::rangeproof::internal {
namespace {

// Hides the value from the optimiser so masked code stays branch-free.
inline uint64_t barrier(uint64_t v) {
  __asm__ volatile("" : "+r"(v));
  return v;
}

// 1 when a == b, for a, b < 2^31.
inline uint64_t equal_u32(uint32_t a, uint32_t b) { return barrier(((uint64_t{a ^ b}) - 1) >> 63); }

// 1·P .. 8·P.
using Multiples = std::array<Point, 8>;

Multiples multiples(const Point& p) {
  Multiples t;
  t[0] = p;
  for (size_t j = 1; j < t.size(); ++j) t[j] = t[j - 1] + p;
  return t;
}

// digit·P for a digit in [-8, 8], touching every entry.
Point lookup(const Multiples& t, int8_t digit) {
  const int32_t sign_mask = static_cast<int32_t>(barrier(static_cast<uint64_t>(int32_t{digit} >> 31)));
  const uint64_t negative = static_cast<uint64_t>(sign_mask) & 1;
  const uint32_t magnitude = static_cast<uint32_t>((int32_t{digit} ^ sign_mask) - sign_mask);
  Point r = Point::identity();
  for (uint32_t j = 0; j < t.size(); ++j) r = select(r, t[j], equal_u32(magnitude, j + 1));
  return select(r, -r, negative);
}

}  // namespace

Point select(const Point& a, const Point& b, uint64_t choice) {
  choice = barrier(choice);
  const auto& ea = a.extended();
  const auto& eb = b.extended();
  return Point(crypto::detail::Extended{field::select(ea.X, eb.X, choice), field::select(ea.Y, eb.Y, choice),
                                        field::select(ea.Z, eb.Z, choice), field::select(ea.T, eb.T, choice)});
}

Point msm(std::span<const Scalar> scalars, std::span<const Point> points) {
  if (scalars.size() != points.size()) quintaros::fatal("msm: scalar and point counts differ");
  const size_t n = points.size();
  std::vector<Multiples> tables;
  tables.reserve(n);
  for (const Point& p : points) tables.push_back(multiples(p));
  std::vector<std::array<int8_t, 64>> digits(n);
  for (size_t i = 0; i < n; ++i) digits[i] = scalars[i].to_radix16();

  Point acc = Point::identity();
  for (int w = 63; w >= 0; --w) {
    if (w != 63) {
      for (int k = 0; k < 4; ++k) acc = acc + acc;
    }
    for (size_t i = 0; i < n; ++i) acc += lookup(tables[i], digits[i][static_cast<size_t>(w)]);
  }
  // The digits spell the secret scalars.
  secure_wipe(digits.data(), digits.size() * sizeof(digits[0]));
  return acc;
}

}  // namespace quintaros::crypto::rangeproof::internal
