#include "storage/secret_file.h"

#include <unistd.h>

#include <atomic>
#include <fmt/format.h>

namespace quintaros::storage {

std::expected<void, std::error_code> write_secret_file(Env& env, const std::filesystem::path& path,
                                                       std::span<const uint8_t> bytes) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    auto there = env.stat(parent, true);
    if (!there) return std::unexpected(there.error());
    if (!there->exists()) {
      if (auto made = env.create_directories(parent); !made) return made;
      if (auto made = env.set_mode(parent, 0700); !made) return made;
    }
  }
  // Fail early, before any temporary, when the name is taken (a dangling link too).
  if (auto at = env.stat(path, false); at && at->exists())
    return std::unexpected(std::make_error_code(std::errc::file_exists));

  // The seed is written whole to a temporary of its own and only then linked into place:
  // a process killed on the way leaves the path empty, never holding a partial seed.
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp;
  std::unique_ptr<WritableFile> out;
  for (int attempt = 0; !out; ++attempt) {
    tmp = path;
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
    auto opened = env.open_writable(tmp, OpenMode::ExclusiveSecret);
    // A leftover of a killed process of the same id: take the next name.
    if (!opened && (opened.error() != std::errc::file_exists || attempt >= 64)) return std::unexpected(opened.error());
    if (opened) out = std::move(*opened);
  }
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    out.reset();
    (void)env.remove(tmp);
    return std::unexpected(ec);
  };

  if (auto r = out->append(bytes); !r) return fail(r.error());
  if (auto r = out->sync(); !r) return fail(r.error());
  if (auto r = out->close(); !r) return fail(r.error());
  // link never replaces: whatever appeared at the path meanwhile is kept (EEXIST).
  if (auto r = env.link(tmp, path); !r) return fail(r.error());
  (void)env.remove(tmp);
  if (auto r = env.sync_dir(parent); !r) return std::unexpected(r.error());
  return {};
}

IoResult<types::SecretBytes> read_secret_file(Env& env, const std::filesystem::path& path) {
  auto file = env.open_readable(path);
  if (!file) return std::unexpected(file.error());
  types::SecretBytes content;
  size_t used = 0;
  for (;;) {
    if (content.size() - used < 4096) content.resize(content.size() + 65536);
    auto n = (*file)->read(std::span<uint8_t>(content.data() + used, content.size() - used));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  return types::SecretBytes(std::span<const uint8_t>(content.data(), used));
}

}  // namespace quintaros::storage
