// Text reader on arbitrary bytes. A record that reads must write back to text that reads
// to the same record, in the compact and the pretty form and through a generic value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "crypto/schnorr_sig.h"
#include "types/genesis_config.h"
#include "types/hash256.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace {

using namespace quintaros::types;

struct Entry {
  std::string label;
  std::optional<quintaros::crypto::SchnorrSig> sig;
  std::vector<uint8_t> data;
  bool operator==(const Entry&) const = default;
};
constexpr auto describe(std::type_identity<Entry>) {
  return record<Entry>("Entry", field("label", &Entry::label), field("sig", &Entry::sig),
                       defaulted_field("data", &Entry::data));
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
                       field("height", &Block::height), defaulted_field("flag", &Block::flag));
}

template <class T>
void check(const uint8_t* data, size_t size) {
  auto v = from_json<T>(quintaros::ByteSpan(data, size));
  if (!v) {
    if (v.error().message.empty()) std::abort();
    return;
  }
  auto again = from_json<T>(to_json_string(*v));
  if (!again || !(*again == *v)) std::abort();
  auto pretty = from_json<T>(to_json_pretty(*v));
  if (!pretty || !(*pretty == *v)) std::abort();
  auto value = from_json_value<T>(to_json_value(*v));
  if (!value || !(*value == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check<Block>(data, size);
  check<quintaros::crypto::SchnorrSig>(data, size);
  check<GenesisConfig>(data, size);
  check<std::vector<NetworkId>>(data, size);
  return 0;
}
