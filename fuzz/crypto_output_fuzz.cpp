// Output readers and scanning on outside bytes.
//
// The first byte picks the mode:
//   0: JSON text of an output; decode, re-encode, decode again, require equality.
//   1: binary form of an output; the same round trip.
//   2: scan_output of an output read from raw bytes (fields cut from the input in
//      order, the payload the rest) under fixed keys.
//   3: scan_output of a valid output to those keys with the input XORed over its
//      binary form from an offset given by two bytes, so the mutations reach the
//      checks after the view tag.
// Scanning must answer, never fail; the sender signature check too.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/stealth.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

using quintaros::types::Bytes;
using quintaros::types::ByteSpan;
using quintaros::crypto::Output;
using quintaros::crypto::WalletKeys;
namespace stealth = quintaros::crypto::stealth;
namespace types = quintaros::types;

namespace {

const WalletKeys& keys() {
  static const WalletKeys k = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    return WalletKeys::from_seed(seed);
  }();
  return k;
}

const Bytes& valid_output_binary() {
  static const Bytes b = [] {
    auto made = stealth::create_output(keys().address(), 4242, quintaros::types::as_bytes("fuzz"),
                                       quintaros::types::as_bytes("quintaros:devnet:v8"));
    if (!made) std::abort();
    return types::to_binary(made->output);
  }();
  return b;
}

void scan(const Output& o) {
  (void)stealth::scan_output(keys().scan_secret(), keys().address().spend_public, o);
  (void)o.verify_sender_sig();
}

template <class Read, class Write>
void round_trip(ByteSpan in, Read read, Write write) {
  auto o = read(in);
  if (!o) return;
  const auto encoded = write(*o);
  auto again = read(ByteSpan(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
  if (!again || !(*again == *o) || write(*again) != encoded) std::abort();
  (void)o->commitment_bytes();
  (void)o->debug_string();
  scan(*o);
}

Output from_raw(ByteSpan in) {
  Output o;
  auto take = [&](uint8_t* out, size_t n) {
    const size_t k = std::min(n, in.size());
    std::memcpy(out, in.data(), k);
    in = in.subspan(k);
  };
  uint8_t f = 0;
  take(&f, 1);
  o.features = (f & 1) ? quintaros::crypto::OutputFeature::Coinbase : quintaros::crypto::OutputFeature::Plain;
  take(o.commit.bytes.data(), 32);
  take(o.ephemeral_pk.data(), 32);
  take(o.output_pk.data(), 32);
  take(&o.view_tag, 1);
  take(o.sender_sig.r.data(), 32);
  take(o.sender_sig.s.data(), 32);
  o.payload.assign(in.begin(), in.end());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip(in, [](ByteSpan b) { return types::from_json<Output>(b); },
                 [](const Output& o) { return types::to_json_string(o); });
      break;
    case 1:
      round_trip(in, [](ByteSpan b) { return types::from_binary<Output>(b); },
                 [](const Output& o) { return types::to_binary(o); });
      break;
    case 2:
      scan(from_raw(in));
      break;
    case 3: {
      if (in.size() < 2) break;
      Bytes b = valid_output_binary();
      const size_t at = (in[0] | size_t{in[1]} << 8) % b.size();
      for (size_t i = 2; i < in.size(); ++i) b[(at + i - 2) % b.size()] ^= in[i];
      if (auto o = types::from_binary<Output>(b)) scan(*o);
      break;
    }
  }
  return 0;
}
