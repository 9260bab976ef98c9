// Blocks and block headers from arbitrary bytes, as JSON text and as binary. A record
// that reads must write back to a form that reads to the same record.
#include <cstddef>
#include <cstdint>

#include "consensus/blocks.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quintaros;
  using fuzz::PrettyJson;
  const types::ByteSpan in(data, size);
  fuzz::check_json<consensus::Block>(in, PrettyJson::Check);
  fuzz::check_json<consensus::BlockHeader>(in, PrettyJson::Check);
  fuzz::check_binary<consensus::Block>(in);
  fuzz::check_binary<consensus::BlockHeader>(in);
  return 0;
}
