// The line reader on arbitrary bytes: reading into the caller's string gives the lines and
// failures that read_line gives, call after call, on the same stream. The first byte sets
// the line limit, so that limits of every size meet lines across buffer fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/line_reader.h"

using namespace quintaros;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = 1 + static_cast<size_t>(data[0]) * 97;
  const types::ByteSpan stream(data + 1, size - 1);
  auto plain = net::LineReader::from_memory(stream);
  auto into = net::LineReader::from_memory(stream);
  std::string line;
  for (;;) {
    auto want = plain.read_line(limit);
    auto got = into.read_line_into(line, limit);
    if (want.has_value() != got.has_value()) std::abort();
    if (want) {
      if (line != *want) std::abort();
      continue;
    }
    const auto kind = want.error().kind;
    if (got.error().kind != kind) std::abort();
    if (kind == net::LineError::Kind::Truncated && !line.starts_with(want.error().partial)) std::abort();
    if (kind == net::LineError::Kind::TooLong) {
      if (line.size() != limit) std::abort();
      continue;
    }
    break;
  }
  return 0;
}
