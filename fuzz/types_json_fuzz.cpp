// Text reader on arbitrary bytes. A record that reads must write back to text that reads
// to the same record, in the compact and the pretty form, through a generic value and as
// buffered content. The same bytes read from a stream that hands them out a few at a time
// must give the same record, or fail with the same message (only the position may differ).
// Enumerations with data are read in both tagging styles, alone and inside records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/schnorr_sig.h"
#include "types/binary.h"
#include "types/genesis_config.h"
#include "types/hash256.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace fuzz {

using namespace quintaros::types;

struct GetBlocks {
  uint64_t from = 0;
  uint32_t count = 0;
  bool operator==(const GetBlocks&) const = default;
};
constexpr auto describe(std::type_identity<GetBlocks>) {
  return record<GetBlocks>("GetBlocks", field("from", &GetBlocks::from), field("count", &GetBlocks::count));
}

struct Ping : UnitVariant {};
struct Stop : UnitVariant {};
struct GetTip : UnitVariant {};

// Externally tagged: unit variants, a record, a scalar and an enumeration without data.
using Msg = std::variant<Ping, GetBlocks, uint32_t, NetworkId, Stop>;
inline constexpr std::string_view kMsgJson[] = {"ping", "get_blocks", "count", "network", "stop"};
inline constexpr std::string_view kMsgDebug[] = {"Ping", "GetBlocks", "Count", "Network", "Stop"};
inline constexpr EnumNames kMsgNames{"Msg", kMsgJson, kMsgDebug};

// Internally tagged on "type": a unit variant and two records.
using Request = std::variant<GetTip, GetBlocks, quintaros::crypto::SchnorrSig>;
inline constexpr std::string_view kRequestJson[] = {"get_tip", "get_blocks", "sig"};
inline constexpr std::string_view kRequestDebug[] = {"GetTip", "GetBlocks", "Sig"};
inline constexpr EnumNames kRequestNames{"Request", kRequestJson, kRequestDebug};
inline constexpr std::string_view kTypeTag = "type";

}  // namespace fuzz

template <>
struct quintaros::types::Codec<fuzz::Msg> : quintaros::types::VariantCodec<fuzz::Msg, fuzz::kMsgNames> {};
template <>
struct quintaros::types::Codec<fuzz::Request>
    : quintaros::types::TaggedVariantCodec<fuzz::Request, fuzz::kRequestNames, fuzz::kTypeTag> {};

namespace fuzz {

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

// Both enumeration forms inside a record, so that positions come from the enclosing object.
struct Envelope {
  Msg msg;
  std::vector<Request> requests;
  std::optional<Request> reply;
  bool operator==(const Envelope&) const = default;
};
constexpr auto describe(std::type_identity<Envelope>) {
  return record<Envelope>("Envelope", field("msg", &Envelope::msg), defaulted_field("requests", &Envelope::requests),
                          field("reply", &Envelope::reply));
}

// Hands out the input a few bytes per read, so that tokens straddle reads.
class TrickleStream final : public ByteStream {
 public:
  TrickleStream(quintaros::types::ByteSpan data, size_t step) : data_(data), step_(step) {}
  std::expected<size_t, IoError> read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), step_, data_.size()});
    if (n > 0) std::memcpy(out.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  quintaros::types::ByteSpan data_;
  size_t step_;
};

template <class T>
void require_round_trip(const T& v) {
  auto again = from_json<T>(to_json_string(v));
  if (!again || !(*again == v)) std::abort();
  auto pretty = from_json<T>(to_json_pretty(v));
  if (!pretty || !(*pretty == v)) std::abort();
  auto value = from_json_value<T>(to_json_value(v));
  if (!value || !(*value == v)) std::abort();
  auto content = from_json_content<T>(to_json_value(v));
  if (!content || !(*content == v)) std::abort();
  if (debug_text(v).empty()) std::abort();
}

template <class T>
void check(const uint8_t* data, size_t size) {
  const quintaros::types::ByteSpan bytes(data, size);
  auto v = from_json<T>(bytes);
  TrickleStream in(bytes, 1 + size % 7);
  auto streamed = from_json_stream<T>(in);
  if (v.has_value() != streamed.has_value()) std::abort();
  if (!v) {
    if (v.error().message.empty() || (v.error().line == 0 && v.error().column != 0)) std::abort();
    if (v.error().message != streamed.error().message || v.error().category != streamed.error().category) {
      std::abort();
    }
    return;
  }
  if (!(*streamed == *v)) std::abort();
  require_round_trip(*v);
}

// The externally tagged form also has a binary form, which must give the value back.
void check_binary(const uint8_t* data, size_t size) {
  auto v = from_json<Msg>(quintaros::types::ByteSpan(data, size));
  if (!v) return;
  auto back = from_binary<Msg>(to_binary(*v));
  if (!back || !(*back == *v)) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::check<fuzz::Block>(data, size);
  fuzz::check<quintaros::crypto::SchnorrSig>(data, size);
  fuzz::check<quintaros::types::GenesisConfig>(data, size);
  fuzz::check<std::vector<quintaros::types::NetworkId>>(data, size);
  fuzz::check<fuzz::Msg>(data, size);
  fuzz::check<fuzz::Request>(data, size);
  fuzz::check<fuzz::Envelope>(data, size);
  fuzz::check_binary(data, size);
  return 0;
}
