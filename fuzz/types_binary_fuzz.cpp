// Binary reader on arbitrary bytes. A record that reads must write back to exactly the
// bytes it was read from, and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/schnorr_sig.h"
#include "types/binary.h"
#include "types/genesis_config.h"
#include "types/hash256.h"

namespace {

using namespace quintaros::types;

// Gives the reader a length-prefixed string, an optional and raw bytes in one nested record. The
// defaulted equality is what the round-trip comparison in check relies on.
struct Entry {
  std::string label;
  std::optional<quintaros::crypto::SchnorrSig> sig;
  std::vector<uint8_t> data;
  bool operator==(const Entry&) const = default;
};
// Found through the namespace of Entry. A member left out of this list would go untested without
// failing a check.
constexpr auto describe(std::type_identity<Entry>) {
  return record<Entry>("Entry", field("label", &Entry::label), field("sig", &Entry::sig), field("data", &Entry::data));
}

struct Block {
  NetworkId network = NetworkId::Mainnet;
  Hash256 prev;
  uint32_t version = 0;
  std::vector<Entry> entries;
  std::optional<uint64_t> height;
  bool flag = false;
  bool operator==(const Block&) const = default;
};
constexpr auto describe(std::type_identity<Block>) {
  return record<Block>("Block", field("network", &Block::network), field("prev", &Block::prev),
                       field("version", &Block::version), field("entries", &Block::entries),
                       field("height", &Block::height), field("flag", &Block::flag));
}

template <class T>
void check(const uint8_t* data, size_t size) {
  // Receives how many leading bytes the record took. Input left over after the record is accepted,
  // so later comparisons cover only this prefix.
  size_t used = 0;
  auto v = from_binary_prefix<T>(quintaros::types::ByteSpan(data, size), used);
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return;
  }
  quintaros::types::Bytes again = to_binary(*v);
  // The size test must come first: with equal sizes, memcmp stays inside both buffers. A second
  // encoding of the same value that the reader accepted would abort here.
  if (again.size() != used || std::memcmp(again.data(), data, used) != 0) std::abort();
  auto back = from_binary<T>(again);
  if (!back || !(*back == *v)) std::abort();
  // The same bytes through a size-limited stream with exactly enough room.
  MemoryStream in(quintaros::types::ByteSpan(data, size));
  // The limit is the prefix reader's count, so a stream reader that needs even one byte more fails
  // and aborts.
  auto streamed = from_binary_stream<T>(in, used);
  if (!streamed || !(*streamed == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each type starts again at the first byte, and a refusal by one does not keep the others from
  // running.
  check<Block>(data, size);
  check<GenesisConfig>(data, size);
  check<std::optional<quintaros::crypto::SchnorrSig>>(data, size);
  return 0;
}
