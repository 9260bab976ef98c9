// QUINTAROS_TEST_FIELD_PATH=portable|wide runs the whole binary on that field
// arithmetic, so every curve test covers each path (ctest runs both). wide-unchecked
// forces the wide path past the feature flags, for memcheck, which hides ADX.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "crypto/field25519_wide.h"

namespace {
class FieldPathEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* v = std::getenv("QUINTAROS_TEST_FIELD_PATH");
    if (v == nullptr) return;
    const std::string_view path(v);
    using quintaros::crypto::field::Path;
    if (path == "portable") {
      quintaros::crypto::field::force_path(Path::kPortable);
    } else if (path == "wide") {
      if (!quintaros::crypto::field::force_path(Path::kWide)) GTEST_SKIP() << "processor lacks BMI2/ADX";
    } else if (path == "wide-unchecked") {
      if (!quintaros::crypto::field::force_wide_without_feature_check()) FAIL() << "wide known answer failed";
    } else {
      FAIL() << "QUINTAROS_TEST_FIELD_PATH must be portable, wide or wide-unchecked, not " << path;
    }
  }
};
const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new FieldPathEnvironment);
}  // namespace
