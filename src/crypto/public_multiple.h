// Multiples of B by public amounts (fees, rewards, supply totals), in variable time:
// the amounts are public, so the multiplication need not hide them, and a 64-bit
// amount needs a quarter of the doublings of a full scalar. The result equals
// mul_base(Scalar::from_u64(v)). Pure; safe on any thread.
#pragma once

#include <cstdint>

#include "crypto/ristretto.h"

namespace quintaros::crypto {

Point mul_base_public(uint64_t v);

}  // namespace quintaros::crypto
