// A wallet opened in a temporary directory, with helpers to give it outputs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "wallet/wallet.h"

namespace quintaros::wallet::testing {

class WalletFixture : public ::testing::Test {
 protected:
  WalletFixture() {
    auto w = Wallet::open_at(dir_.path(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    if (!w) ADD_FAILURE() << w.error().report();
    wallet_.emplace(std::move(*w));
  }
  Wallet& wallet() { return *wallet_; }
  WalletFile& db() { return wallet_->file(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The database as saved.
  WalletFile saved() {
    auto again = Wallet::open_at(dir_.path(), types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    EXPECT_TRUE(again.has_value());
    return again->file();
  }

 private:
  quintaros::testing::TempDir dir_;
  std::optional<Wallet> wallet_;
};

// An owned-output record with valid scalars and commitment bytes `tag` (not a real point).
OwnedOutput fake_owned(uint8_t tag, uint64_t value, uint64_t height = 1);

}  // namespace quintaros::wallet::testing
