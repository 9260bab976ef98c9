// STROBE-128 over Keccak-f[1600], cut down to the operations Merlin transcripts use:
// meta-AD, AD and PRF. No keying, no transport, no MAC.
//
// A Strobe128 is a plain value: copying it forks the protocol state. The state is
// wiped on destruction, like every transcript state we hold. Not thread-safe: one
// owner at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quintaros::crypto {

class Strobe128 {
 public:
  // Initialises the sponge and absorbs `protocol_label` as meta-AD.
  explicit Strobe128(std::span<const uint8_t> protocol_label);
  Strobe128(const Strobe128&) = default;
  Strobe128& operator=(const Strobe128&) = default;
  ~Strobe128();

  // `more` continues the previous operation, which must have had the same flags.
  void meta_ad(std::span<const uint8_t> data, bool more);
  void ad(std::span<const uint8_t> data, bool more);
  void prf(std::span<uint8_t> out, bool more);

 private:
  static constexpr size_t kRate = 166;  // 200 - 2·(128 / 8) - 2

  void begin_op(uint8_t flags, bool more);
  void absorb(std::span<const uint8_t> data);
  void squeeze(std::span<uint8_t> out);
  void run_f();

  alignas(8) std::array<uint8_t, 200> state_{};
  uint8_t pos_ = 0;
  uint8_t pos_begin_ = 0;
  uint8_t cur_flags_ = 0;
};

}  // namespace quintaros::crypto
