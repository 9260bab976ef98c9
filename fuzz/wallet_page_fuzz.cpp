// The page reader of "get_blocks" replies: whatever it reads, the general record reader
// must read to the same value (the reader may leave any text to it, never disagree).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/json_reader.h"
#include "wallet/page_reader.h"

using namespace quintaros;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto compact = wallet::read_page_compact(text)) {
    auto general = types::from_json<wallet::PageReply>(text);
    if (!general || !(*general == *compact)) std::abort();
  }
  return 0;
}
