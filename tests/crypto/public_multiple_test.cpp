/*
 * Holds mul_base_public, over amounts at the edges of the 64-bit range and between, against the
 * constant-time multiple and the public-value commitment.
 */
#include "crypto/public_multiple.h"

#include <gtest/gtest.h>

#include "crypto/commit.h"
#include "crypto/scalar.h"

namespace quintaros::crypto {
namespace {

TEST(MulBasePublic, EqualsTheConstantTimeMultipleForEveryKindOfAmount) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{255}, uint64_t{256}, uint64_t{0x8000000000000000},
                     uint64_t{0x5555555555555555}, UINT64_MAX - 1, UINT64_MAX, uint64_t{123'456'789'012}}) {
    const Point want = mul_base(Scalar::from_u64(v));
    const Point got = mul_base_public(v);
    EXPECT_EQ(got, want) << v;
    // Checked besides equality, since equal points may hold different coordinates and must still
    // encode alike.
    EXPECT_EQ(got.encode(), want.encode()) << v;
    EXPECT_EQ(got, commit_public_value(v)) << v;
  }
}

}  // namespace
}  // namespace quintaros::crypto
