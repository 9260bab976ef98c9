/*
 * Runs a sponge in which each operation mixes its data into, or draws its output from, one
 * 200-byte state at a moving position. `begin_op` frames an operation by absorbing a two-byte
 * header, then `absorb` or `squeeze` moves the bytes and calls `run_f` whenever the 166-byte rate
 * is used up. Output thus depends on all earlier operations and their order, so two parties must
 * make the same calls.
 */
#include "crypto/strobe.h"

#include "crypto/keccak.h"
#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto {
namespace {

constexpr uint8_t kFlagI = 1 << 0;
constexpr uint8_t kFlagA = 1 << 1;
constexpr uint8_t kFlagC = 1 << 2;
constexpr uint8_t kFlagT = 1 << 3;
constexpr uint8_t kFlagM = 1 << 4;
constexpr uint8_t kFlagK = 1 << 5;

}  // namespace

Strobe128::Strobe128(std::span<const uint8_t> protocol_label) {
  constexpr uint8_t kInit[18] = {1, kRate + 2, 1, 0, 1, 96, 'S', 'T', 'R', 'O', 'B', 'E', 'v', '1', '.', '0', '.', '2'};
  for (size_t i = 0; i < sizeof kInit; ++i) state_[i] = kInit[i];
  keccak_f1600(std::span<uint8_t, 200>(state_));
  meta_ad(protocol_label, false);
}

Strobe128::~Strobe128() { types::secure_wipe(state_.data(), state_.size()); }

void Strobe128::meta_ad(std::span<const uint8_t> data, bool more) {
  begin_op(kFlagM | kFlagA, more);
  absorb(data);
}

void Strobe128::ad(std::span<const uint8_t> data, bool more) {
  begin_op(kFlagA, more);
  absorb(data);
}

void Strobe128::prf(std::span<uint8_t> out, bool more) {
  begin_op(kFlagI | kFlagA | kFlagC, more);
  squeeze(out);
}

void Strobe128::begin_op(uint8_t flags, bool more) {
  if (more) {
    if (cur_flags_ != flags) quintaros::types::fatal("strobe: continued operation changed its flags");
    return;
  }
  if (flags & kFlagT) quintaros::types::fatal("strobe: transport operations are not supported");
  const uint8_t old_begin = pos_begin_;
  // Stored one higher than the position so that 0 can mean that no operation began in this block.
  // An operation starting at position 0 stores 1.
  pos_begin_ = static_cast<uint8_t>(pos_ + 1);
  cur_flags_ = flags;
  const uint8_t header[2] = {old_begin, flags};
  absorb(header);
  // Cipher and key operations start on a fresh block.
  if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) run_f();
}

void Strobe128::absorb(std::span<const uint8_t> data) {
  for (uint8_t byte : data) {
    state_[pos_] ^= byte;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::squeeze(std::span<uint8_t> out) {
  for (uint8_t& byte : out) {
    byte = state_[pos_];
    // Zeroing what was handed out means a later copy of the state does not reveal it.
    state_[pos_] = 0;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::run_f() {
  // `pos_` is at most 166 here, so these writes reach index 167 at most, past the rate but inside
  // the state.
  state_[pos_] ^= pos_begin_;
  state_[pos_ + 1] ^= 0x04;
  state_[kRate + 1] ^= 0x80;
  keccak_f1600(std::span<uint8_t, 200>(state_));
  pos_ = 0;
  pos_begin_ = 0;
}

}  // namespace quintaros::crypto
