// UTF-8 decoding that never fails: each maximal ill-formed subpart becomes one U+FFFD,
// the replacement practice of the Unicode standard (chapter 3, "U+FFFD Substitution of
// Maximal Subparts"), so a memo reads the same in every wallet.
#pragma once

#include <string>

#include "types/bytes.h"

namespace quintaros::crypto::detail {

std::string utf8_lossy(types::ByteSpan bytes);

}  // namespace quintaros::crypto::detail
