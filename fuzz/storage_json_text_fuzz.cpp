// Generic JSON read from files and replies the programs inspect ("chain-meta.json",
// "peers.json", a recovery journal, an RPC reply): decode; on success write the value
// and read it again, which must give the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/json_text.h"
#include "types/fatal.h"
#include "types/json_any.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quintaros::types::JsonAny::read(text, quintaros::storage::kJsonNestingLimit);
  if (!value) return 0;
  const std::string again = value->dump();
  auto back = quintaros::types::JsonAny::read(again, quintaros::storage::kJsonNestingLimit);
  if (!back || *back != *value) quintaros::types::fatal("json text: a written value does not read back the same");
  return 0;
}
