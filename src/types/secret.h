// Holders for secret bytes: wiped with sodium_memzero when destroyed or overwritten,
// and with no printing of their content (debug_string names the type only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quintaros::types {

// Wipes memory in a way the optimiser may not remove.
void secure_wipe(void* data, size_t size) noexcept;

template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> from) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  const std::array<uint8_t, N>& array() const { return bytes_; }
  std::array<uint8_t, N>& array() { return bytes_; }

  bool operator==(const SecretArray&) const = default;
  std::string debug_string() const { return "SecretArray(..)"; }

 private:
  std::array<uint8_t, N> bytes_;
};

// A growable secret (plaintexts, file contents that hold seeds).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> from) : bytes_(from.begin(), from.end()) {}
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes other) noexcept {
    wipe();
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::span<uint8_t> span() { return bytes_; }
  // Grows without leaving an unwiped copy behind.
  void resize(size_t n);

  std::string debug_string() const { return "SecretBytes(..)"; }

 private:
  void wipe() noexcept { secure_wipe(bytes_.data(), bytes_.size()); }
  std::vector<uint8_t> bytes_;
};

}  // namespace quintaros::types
