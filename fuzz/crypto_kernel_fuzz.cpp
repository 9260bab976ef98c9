// Kernel readers on outside bytes: JSON text and the binary form. Whatever decodes must
// re-encode to a form that decodes to the same kernel, and the checks must answer
// without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/kernel.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

using quintaros::types::ByteSpan;
using quintaros::crypto::TxKernel;
namespace types = quintaros::types;

namespace {

void exercise(const TxKernel& k) {
  (void)k.check_shape();
  (void)k.verify_signature();
  (void)k.verified_stealth_excess();
  (void)k.debug_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  if (auto k = types::from_json<TxKernel>(in)) {
    const std::string text = types::to_json_string(*k);
    auto again = types::from_json<TxKernel>(quintaros::types::as_bytes(text));
    if (!again || !(*again == *k)) std::abort();
    if (types::to_json_string(*again) != text) std::abort();
    exercise(*k);
  }
  if (auto k = types::from_binary<TxKernel>(in)) {
    const quintaros::types::Bytes bytes = types::to_binary(*k);
    auto again = types::from_binary<TxKernel>(bytes);
    if (!again || !(*again == *k) || types::to_binary(*again) != bytes) std::abort();
    // The binary form is a prefix of the input.
    if (bytes.size() > size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
    exercise(*k);
  }
  return 0;
}
