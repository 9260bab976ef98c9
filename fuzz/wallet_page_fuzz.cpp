// The page reader of "get_blocks" replies: whatever it reads, the general record reader
// must read to the same value (the reader may leave any text to it, never disagree);
// and a count of a reply's blocks made ahead of reading must be the page's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/json_reader.h"
#include "wallet/page_reader.h"

using namespace quintaros;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto general = types::from_json<wallet::PageReply>(text);
  if (auto compact = wallet::read_page_compact(text)) {
    if (!general || !(*general == *compact)) std::abort();
  }
  if (auto count = wallet::count_page_blocks(text); count && general && general->result) {
    if (*count != general->result->size()) std::abort();
  }
  return 0;
}
