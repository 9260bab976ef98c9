// "snapshot.json": the manifest beside the chain file of an exported chain snapshot.
// Pretty JSON, keys "v", "network", "genesis", "tip", "blocks", "format" in that order.
//
// Read rules: "format" may be missing (reads as "json"); every other key is required;
// unknown keys are ignored. A missing key, a wrong type or range, an unknown network or
// format, a repeated key or anything but white space after the object means "no
// manifest", which is not an error for the importer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/codec_format.h"
#include "types/network_id.h"
#include "types/record.h"

namespace quintaros::storage {

struct SnapshotManifest {
  uint32_t v = 1;  // read, never compared
  types::NetworkId network = types::NetworkId::Devnet;
  std::string genesis;  // lower-case hex, or "" for "do not compare"
  std::string tip;
  uint64_t blocks = 0;
  codec::Format format = codec::Format::Json;

  bool operator==(const SnapshotManifest&) const = default;
};

inline constexpr std::string_view kFormatNames[] = {"json", "binary"};
inline constexpr std::string_view kFormatDebugNames[] = {"Json", "Binary"};
inline constexpr types::EnumNames kFormatEnumNames{"Format", kFormatNames, kFormatDebugNames};

constexpr auto describe(std::type_identity<SnapshotManifest>) {
  using types::field;
  return types::record<SnapshotManifest>(
      "SnapshotManifest", field("v", &SnapshotManifest::v), field("network", &SnapshotManifest::network),
      field("genesis", &SnapshotManifest::genesis), field("tip", &SnapshotManifest::tip),
      field("blocks", &SnapshotManifest::blocks), types::defaulted_field("format", &SnapshotManifest::format));
}

// Pretty JSON, no line end after it.
std::string manifest_json(const SnapshotManifest& manifest);
// None when the text is not a manifest under the read rules.
std::optional<SnapshotManifest> parse_manifest(std::string_view text);

}  // namespace quintaros::storage

static_assert(static_cast<int>(quintaros::storage::codec::Format::Json) == 0 &&
                  static_cast<int>(quintaros::storage::codec::Format::Binary) == 1,
              "the manifest's format names follow the enumeration's order");

template <>
struct quintaros::types::Codec<quintaros::storage::codec::Format>
    : quintaros::types::UnitEnumCodec<quintaros::storage::codec::Format, quintaros::storage::kFormatEnumNames> {};
