// A till directory made by hand in a temporary folder: mode 0700, its marker, a private
// view-key file beside it, for tests that then spoil one thing at a time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/mining.h"
#include "support/temp_dir.h"

namespace quintaros::till_app::testing {

// "qrview1" and the 128 hex digits of the wallet's view key, as the wallet prints it.
std::string view_key_text(const quintaros::testing::Wallet& wallet);

// Every path below `root` with its type, mode, owner and content: equal snapshots mean
// nothing was written, created, changed or removed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

class TillDir {
 public:
  explicit TillDir(const quintaros::testing::Wallet& wallet);
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path dir() const { return tmp_.path() / "till"; }
  std::filesystem::path key() const { return tmp_.path() / "view.key"; }
  std::filesystem::path invoices() const { return dir() / "invoices"; }

 private:
  quintaros::testing::TempDir tmp_;
};

}  // namespace quintaros::till_app::testing
