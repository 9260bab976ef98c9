// One Argon2id call (RFC 9106, version 0x13) into memory the caller owns.
//
// libargon2 normally allocates and frees its blocks on every call; its allocator hooks
// carry no user pointer, so the caller's buffer is handed over through a thread-local
// slot that is set only for the duration of one call. Nothing here is shared between
// threads; each thread hashes into its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quintaros::crypto::pow::detail {

inline constexpr size_t kArgon2BlockBytes = 1024;
inline constexpr size_t kArgon2Alignment = 64;

// Zero-filled Argon2 working memory: `blocks` blocks of 1024 bytes, 64-byte aligned.
// Allocated once; freed (not wiped) with the object. Move-only.
class Argon2Memory {
 public:
  explicit Argon2Memory(size_t blocks);

  uint8_t* data() { return data_.get(); }
  size_t size_bytes() const { return blocks_ * kArgon2BlockBytes; }

 private:
  struct Free {
    void operator()(uint8_t* p) const noexcept;
  };
  size_t blocks_;
  std::unique_ptr<uint8_t, Free> data_;
};

// RFC 9106 block count m' for m KiB over p lanes: floor(m / 4p) * 4p.
constexpr size_t argon2_block_count(uint32_t memory_kib, uint32_t lanes) {
  const size_t unit = 4 * static_cast<size_t>(lanes);
  return unit == 0 ? 0 : memory_kib / unit * unit;
}

struct Argon2Input {
  std::span<const uint8_t> password;
  std::span<const uint8_t> salt;
  std::span<const uint8_t> secret;
  std::span<const uint8_t> associated_data;
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
};

// Runs Argon2id over `in` with `memory` as the working blocks and writes out.size() tag
// bytes. Answers libargon2's status code: 0 on success, ARGON2_MEMORY_ALLOCATION_ERROR
// when `memory` is smaller than the m' blocks the parameters need, another negative code
// for parameters or lengths libargon2 refuses. The tag does not depend on what `memory`
// held before: the first pass writes every block before reading it.
int argon2id_into(Argon2Memory& memory, const Argon2Input& in, std::span<uint8_t> out);

}  // namespace quintaros::crypto::pow::detail
