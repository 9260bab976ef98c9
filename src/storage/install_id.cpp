#include "storage/install_id.h"

#include <array>

#include "crypto/random.h"
#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "types/bytes.h"

namespace quintaros::storage {

std::optional<std::string> read_install_id(Env& env, const std::filesystem::path& dir) {
  auto bytes = env.read_file(dir / files::kInstallId);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::expected<std::string, StorageError> ensure_install_id(Env& env, const std::filesystem::path& dir) {
  if (auto id = read_install_id(env, dir)) return *id;
  std::array<uint8_t, 32> raw{};
  if (!crypto::system_random(raw)) {
    return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "system random source"));
  }
  const std::string id = to_hex(raw);
  auto created = create_once(env, dir / files::kInstallId, as_bytes(id));
  if (!created) return std::unexpected(StorageError::io(created.error(), files::kInstallId));
  if (*created) return id;
  if (auto existing = read_install_id(env, dir)) return *existing;
  // Present but blank: an id of nobody. Never trust it, never overwrite it either.
  return std::unexpected(StorageError::refused("install-id exists but holds no identifier"));
}

}  // namespace quintaros::storage
