/*
 * Keeps a random identifier in one file of a directory, creating it on first need. Reading yields
 * the trimmed text, and ensure_install_id generates a value only when the file is missing.
 * Creation goes through create_once, so callers racing each other settle on the one identifier
 * that reached the disk.
 */
#include "storage/install_id.h"

#include <array>

#include "crypto/random.h"
#include "storage/data_files.h"
#include "storage/file_ops.h"
#include "types/bytes.h"

namespace quintaros::storage {

namespace {

// Empty or all-whitespace content gives nullopt. For " ab12\n", first is 1 and last is 4, so four
// characters from index 1 are kept.
std::optional<std::string> identifier_in(types::ByteSpan bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<std::string> read_install_id(Env& env, const std::filesystem::path& dir) {
  auto bytes = env.read_file(dir / files::kInstallId);
  // An unreadable file and a blank one look alike to the caller; ensure_install_id reads the file
  // itself to tell them apart.
  if (!bytes) return std::nullopt;
  return identifier_in(*bytes);
}

std::expected<std::string, StorageError> ensure_install_id(Env& env, const std::filesystem::path& dir) {
  const auto path = dir / files::kInstallId;
  auto bytes = env.read_file(path);
  if (bytes) {
    if (auto id = identifier_in(*bytes)) return *id;
    // Present but blank: an id of nobody. Never trust it, never overwrite it either.
    return std::unexpected(StorageError::refused(std::string(msg::kBlankInstallId)));
  }
  // Only a missing file may be created; one that cannot be read may hold the id.
  if (bytes.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(StorageError::io(bytes.error(), msg::cannot_read(path)));
  }
  std::array<uint8_t, 32> raw{};
  if (!crypto::system_random(raw)) {
    return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), msg::kRandomSource));
  }
  // Two hex digits per byte make 64 characters.
  const std::string id = types::to_hex(raw);
  auto created = create_once(env, path, types::as_bytes(id));
  if (!created) return std::unexpected(StorageError::io(created.error(), files::kInstallId));
  if (*created) return id;
  // Another creator won between the read and the link, so its identifier is returned and the one
  // generated here is dropped.
  if (auto existing = read_install_id(env, dir)) return *existing;
  return std::unexpected(StorageError::refused(std::string(msg::kBlankInstallId)));
}

}  // namespace quintaros::storage
