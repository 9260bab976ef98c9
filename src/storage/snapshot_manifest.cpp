/*
 * Converts the manifest to pretty JSON and back through its field description; every parse failure
 * becomes an empty optional, its reason dropped.
 */
#include "storage/snapshot_manifest.h"

#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::storage {

std::string manifest_json(const SnapshotManifest& manifest) { return types::to_json_pretty(manifest); }

std::optional<SnapshotManifest> parse_manifest(std::string_view text) {
  auto m = types::from_json<SnapshotManifest>(text);
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace quintaros::storage
