// QUINTAROS_TEST_FIELD_PATH=portable|wide runs the whole binary on that field
// arithmetic, with the four-lane multiplication off, so every curve test covers each
// path (ctest runs each). wide-unchecked forces the wide path past the feature flags,
// for memcheck, which hides ADX.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "crypto/detail/edwards_x4.h"
#include "crypto/field25519_wide.h"

namespace {
class FieldPathEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* v = std::getenv("QUINTAROS_TEST_FIELD_PATH");
    if (v == nullptr) return;
    const std::string_view path(v);
    using quintaros::crypto::field::Path;
    quintaros::crypto::detail::x4::use(false);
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
