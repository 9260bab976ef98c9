// Transactions, inputs and block bodies from arbitrary bytes, as JSON text and (inputs and
// bodies; a transaction has no binary form) as binary. A record that reads must write
// back to a form that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ledger/aggregate.h"
#include "ledger/tx.h"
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
  // The binary form is canonical: the bytes read are the bytes written.
  if (out.size() != used || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
  auto again = types::from_binary<T>(out);
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  check_json<ledger::tx::Transaction>(in);
  check_json<ledger::tx::Input>(in);
  check_json<ledger::aggregate::BlockBody>(in);
  check_binary<ledger::tx::Input>(in);
  check_binary<ledger::aggregate::BlockBody>(in);
  return 0;
}
