// SHA3-512 and SHAKE256 (OpenSSL EVP), used to derive the fixed generators.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quintaros::crypto {

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> message);
// Fills `out` with SHAKE256 output of `message`.
void shake256(std::span<const uint8_t> message, std::span<uint8_t> out);

}  // namespace quintaros::crypto
