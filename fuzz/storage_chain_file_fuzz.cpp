// Chain-file readers on outside bytes (a file handed over from another machine).
//
// The first byte picks the encoding (even: binary, odd: JSON lines); the rest is the
// file. The scan must stop at a failure without crashing, its good prefix must end on a
// record boundary, and re-encoding the blocks it read must give a file that scans to
// the same blocks with the same boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/codec.h"

namespace codec = quintaros::storage::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto format = (data[0] & 1) ? codec::Format::Json : codec::Format::Binary;
  const quintaros::types::ByteSpan file(data + 1, size - 1);
  auto scan = codec::scan_records(file, format);
  if (scan.records.size() != scan.ends.size()) std::abort();
  if (scan.failure && !scan.ends.empty() && scan.failure->offset < scan.ends.back()) std::abort();

  quintaros::types::Bytes again;
  std::vector<uint64_t> ends;
  for (const auto& block : scan.records) {
    auto record = codec::encode_block(block, format);
    if (!record) return 0;  // decodable yet above the limit once re-encoded: nothing to compare
    again.insert(again.end(), record->begin(), record->end());
    ends.push_back(again.size());
  }
  auto rescan = codec::scan_records(again, format);
  if (rescan.failure || rescan.records != scan.records || rescan.ends != ends) std::abort();
  return 0;
}
