// Our own Argon2id (RFC 9106, version 0x13) for the proof of work: the block fill runs
// in memory the caller keeps from call to call, on the widest vector unit the processor
// offers.
//
// Only for public inputs: the working memory is neither wiped nor locked, and the
// second half of the first pass reads blocks at indices derived from the password. Use
// with a secret (a key, a wallet password) goes through libargon2 (pow_argon2.h).
//
// Threads: the functions keep no state of their own; a memory buffer belongs to one
// call at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/detail/pow_argon2.h"

namespace quintaros::crypto::pow::detail {

// The implementations of the block compression. Every one gives the same tags.
enum class FillPath : uint8_t { portable, ssse3, avx2 };

std::string_view to_string(FillPath path);

// Whether this processor can run `path` (the portable one always).
bool fill_path_supported(FillPath path);

// The paths this processor can run, portable first.
std::vector<FillPath> supported_fill_paths();

// The widest supported path, chosen on the first call and kept for the process.
FillPath fastest_fill_path();

// Argon2id (type 2, version 0x13) of `in` into out.size() tag bytes, with `memory` as
// its working blocks, on `path`. Answers false, and leaves `out` unspecified, when the
// call is refused: a tag outside [16, 2^32 - 1] bytes, a salt under 8 bytes, an input
// of 2^32 bytes or more, memory_kib < 8 * lanes, passes < 1, lanes outside [1, 2^24),
// `memory` smaller than the m' blocks of the parameters, or a path this processor cannot
// run. The tag does not depend on what `memory` held before.
bool argon2id_fill(Argon2Memory& memory, const Argon2Input& in, std::span<uint8_t> out, FillPath path);

// The same on fastest_fill_path().
bool argon2id_fill(Argon2Memory& memory, const Argon2Input& in, std::span<uint8_t> out);

}  // namespace quintaros::crypto::pow::detail
