#include "storage/file_ops.h"

#include <unistd.h>

#include <atomic>
#include <fmt/format.h>

namespace quintaros::storage {

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

namespace {

IoResult<void> write_file(Env& env, const std::filesystem::path& p, OpenMode mode, ByteSpan bytes, bool sync) {
  auto file = env.open_writable(p, mode);
  if (!file) return std::unexpected(file.error());
  if (auto r = (*file)->append(bytes); !r) return r;
  if (sync) {
    if (auto r = (*file)->sync(); !r) return r;
  }
  return (*file)->close();
}

}  // namespace

IoResult<void> atomic_replace(Env& env, const std::filesystem::path& target, ByteSpan bytes, Durability durability) {
  const bool sync = durability == Durability::Synced;
  const auto tmp = temp_sibling(target);
  auto fail = [&](std::error_code ec) -> IoResult<void> {
    (void)env.remove(tmp);
    return std::unexpected(ec);
  };
  if (auto r = write_file(env, tmp, OpenMode::Truncate, bytes, sync); !r) return fail(r.error());
  if (auto r = env.rename(tmp, target); !r) return fail(r.error());
  if (sync) return env.sync_dir(target.parent_path());
  return {};
}

IoResult<bool> create_once(Env& env, const std::filesystem::path& target, ByteSpan bytes) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp = target;
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
  if (auto r = write_file(env, tmp, OpenMode::Exclusive, bytes, true); !r) {
    (void)env.remove(tmp);
    return std::unexpected(r.error());
  }
  auto linked = env.link(tmp, target);
  (void)env.remove(tmp);
  if (!linked) {
    if (linked.error() == std::errc::file_exists) return false;
    return std::unexpected(linked.error());
  }
  if (auto r = env.sync_dir(target.parent_path()); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace quintaros::storage
