// Blocks and block headers from arbitrary bytes, as JSON text and as binary. A record
// that reads must write back to a form that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "consensus/blocks.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace {

using namespace quintaros;

template <class T>
void check_json(ByteSpan in) {
  auto v = types::from_json<T>(in);
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return;
  }
  auto again = types::from_json<T>(types::to_json_string(*v));
  if (!again || !(*again == *v)) std::abort();
  auto pretty = types::from_json<T>(types::to_json_pretty(*v));
  if (!pretty || !(*pretty == *v)) std::abort();
  auto value = types::from_json_value<T>(types::to_json_value(*v));
  if (!value || !(*value == *v)) std::abort();
}

template <class T>
void check_binary(ByteSpan in) {
  size_t used = 0;
  auto v = types::from_binary_prefix<T>(in, used);
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return;
  }
  const Bytes out = types::to_binary(*v);
  if (out.size() != used || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
  auto again = types::from_binary<T>(out);
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  check_json<consensus::Block>(in);
  check_json<consensus::BlockHeader>(in);
  check_binary<consensus::Block>(in);
  check_binary<consensus::BlockHeader>(in);
  return 0;
}
