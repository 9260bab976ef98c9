// The prover's part of the generator table.
#pragma once

#include <vector>

#include "crypto/detail/rangeproof_msm.h"

namespace quintaros::crypto::rangeproof::detail {

struct ProverTables {
  // B, H, G_0..G_63, H_0..H_63.
  std::vector<MulTable> tables;

  const MulTable* b() const { return &tables[0]; }
  const MulTable* h() const { return &tables[1]; }
  const MulTable* g_gen(size_t i) const { return &tables[2 + i]; }
  const MulTable* h_gen(size_t i) const { return &tables[2 + 64 + i]; }
};

}  // namespace quintaros::crypto::rangeproof::detail
