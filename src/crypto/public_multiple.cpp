/*
 * Recodes the amount as a width-8 NAF and runs a one-term Straus sum over a table of matching
 * width, built once on first call.
 */
#include "crypto/public_multiple.h"

#include "crypto/detail/tables.h"
#include "crypto/generators.h"
#include "crypto/scalar.h"

namespace quintaros::crypto {

Point mul_base_public(uint64_t v) {
  static const detail::AffineNafTable table(generator_b(), 8);
  detail::NafTerm term;
  term.naf = Scalar::from_u64(v).to_wnaf_vartime(8);
  term.affine = table.odd.data();
  term.affine_wide = table.wide_data();
  return detail::straus_vartime(std::span<const detail::NafTerm>(&term, 1));
}

}  // namespace quintaros::crypto
