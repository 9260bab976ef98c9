// Outside bytes into the group layer: point decoding (a decoded point re-encodes to the
// same bytes), canonical scalar decoding, and Schnorr verification of arbitrary keys,
// messages and signatures. Nothing may crash; round trips must hold.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/generators.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "crypto/schnorr.h"

using namespace quintaros::crypto;

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  const std::span<const uint8_t, 32> head(data, 32);

  if (const auto p = Point::decode(head)) {
    const auto enc = p->encode();
    require(std::equal(enc.begin(), enc.end(), head.begin()));
    // The arithmetic result has no remembered encoding and must compute the same one.
    const Point q = *p + Point();
    require(q.encode() == enc);
    require(Point::decode(enc).has_value() && *Point::decode(enc) == *p);
  }

  if (const auto s = Scalar::from_canonical(head)) {
    const auto b = s->to_bytes();
    require(std::equal(b.begin(), b.end(), head.begin()));
    require(Scalar::from_canonical(b).has_value());
  } else {
    require((head[31] & 0xf0) != 0);  // only values of 2^252 or more can be l or more
  }

  if (size >= 96) {
    SchnorrSig sig;
    std::copy(data + 32, data + 64, sig.r.begin());
    std::copy(data + 64, data + 96, sig.s.begin());
    const std::span<const uint8_t> msg(data + 96, size - 96);
    const Point p = Point::decode(head).value_or(generator_h());
    (void)schnorr::verify(p, generator_b(), msg, sig);
    (void)schnorr::verify(p, generator_h(), msg, sig);
    // A key derived from the input signs the message; its signature must verify. (On a
    // sixteenth of the inputs: signing is slow next to the decoders this target is for.)
    if ((data[32] & 15) != 0) return 0;
    std::array<uint8_t, 64> wide{};
    std::copy(data + 32, data + 96, wide.begin());
    const Scalar x = Scalar::from_wide(wide);
    const auto good = schnorr::sign(x, generator_b(), msg);
    require(schnorr::verify(mul_base(x), generator_b(), msg, good));
  }
  return 0;
}
