/*
 * Sets up a till directory on disk and turns a directory tree into comparable text. The
 * constructor takes its key line from view_key_text, and leaves the invoices folder uncreated. A
 * test can call snapshot before and after a run and compare the maps.
 */
#include "till_fixture.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/files.h"
#include "types/bytes.h"

namespace quintaros::till_app::testing {

std::string view_key_text(const quintaros::testing::Wallet& wallet) {
  return "qrview1" + types::to_hex(wallet.keys.scan_secret().to_bytes()) + types::to_hex(wallet.address.spend_public);
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // lstat describes a symbolic link itself, not its target, and only regular files are read, so
    // a pipe cannot block the walk.
    struct ::stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string content = S_ISREG(st.st_mode) ? quintaros::testing::read_file(it->path()) : "";
    out[it->path().string()] = fmt::format("{:o} {} {} {}", st.st_mode, st.st_uid, st.st_nlink, content);
  }
  return out;
}

TillDir::TillDir(const quintaros::testing::Wallet& wallet) {
  std::filesystem::create_directory(dir());
  ::chmod(dir().c_str(), 0700);
  quintaros::testing::write_file(dir() / ".quintaros-checkout-devnet", "devnet\n");
  quintaros::testing::write_file(key(), view_key_text(wallet) + "\n");
  ::chmod(key().c_str(), 0600);
}

}  // namespace quintaros::till_app::testing
