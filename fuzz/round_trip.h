// Round-trip checks for records read from outside bytes, shared by the fuzz targets.
// Each reads a T; a refusal must carry a message, and a record that reads must write
// back to forms that read to the same record. A failed check aborts, which libFuzzer
// reports with the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "types/binary.h"
#include "types/bytes.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::fuzz {

// Whether the indented JSON text is read back too, beside the compact text and the value.
enum class PrettyJson { Skip, Check };

template <class T>
void check_json(types::ByteSpan in, PrettyJson pretty = PrettyJson::Skip) {
  auto v = types::from_json<T>(in);
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return;
  }
  auto again = types::from_json<T>(types::to_json_string(*v));
  if (!again || !(*again == *v)) std::abort();
  if (pretty == PrettyJson::Check) {
    auto indented = types::from_json<T>(types::to_json_pretty(*v));
    if (!indented || !(*indented == *v)) std::abort();
  }
  auto value = types::from_json_value<T>(types::to_json_value(*v));
  if (!value || !(*value == *v)) std::abort();
}

template <class T>
void check_binary(types::ByteSpan in) {
  size_t used = 0;
  auto v = types::from_binary_prefix<T>(in, used);
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return;
  }
  const types::Bytes out = types::to_binary(*v);
  // The binary form is canonical: the bytes read are the bytes written.
  if (out.size() != used || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
  auto again = types::from_binary<T>(out);
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace quintaros::fuzz
