/*
 * Ties each encoding to its file name and finds a directory's encoding by looking for those names,
 * binary first, so blocks.bin wins when both files are present.
 */
#include "storage/codec_format.h"

#include "storage/data_files.h"
#include "storage/env.h"

namespace quintaros::storage::codec {

std::string_view chain_file_name(Format f) { return f == Format::Json ? files::kBlocksJsonl : files::kBlocksBin; }

Format detect(Env& env, const std::filesystem::path& dir) {
  auto exists = [&](std::string_view name) {
    auto info = env.stat(dir / name, true);
    return info && info->exists();
  };
  if (exists(files::kBlocksBin)) return Format::Binary;
  if (exists(files::kBlocksJsonl)) return Format::Json;
  return Format::Binary;
}

}  // namespace quintaros::storage::codec
