// PowHasher::hash beside libsodium's Argon2id with the same memory, one pass and one
// lane, beside libargon2's own allocating call (both allocate and wipe their blocks on
// every call, while the hasher reuses its own) and beside libargon2 filling reused memory
// as the hasher does. Each fill path is also timed on its own.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/detail/argon2_fill.h"
#include "crypto/detail/pow_argon2.h"
#include "crypto/pow.h"
#include "types/bytes.h"
#include "types/fatal.h"

namespace {

using quintaros::crypto::pow::PowHasher;
using quintaros::crypto::pow::PowParams;

// A header-sized pre-image.
std::vector<uint8_t> preimage() {
  std::vector<uint8_t> p(180);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return p;
}

void BM_PowHasher(benchmark::State& state) {
  const auto memory_kib = static_cast<uint32_t>(state.range(0));
  PowHasher hasher(PowParams{memory_kib, 1, 1});
  const auto pre = preimage();
  uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hasher.hash(pre, nonce++));
  state.SetLabel("ours");
}

// Times a reference Argon2id doing the hasher's work for each nonce: the salt
// derivation, the password with its nonce, then `argon2id(password, salt, tag)`, which
// returns false on failure and is reported by `what`.
template <class Argon2id>
void time_reference(benchmark::State& state, const char* what, Argon2id argon2id) {
  const auto pre = preimage();
  std::vector<uint8_t> password;
  uint8_t tag[32];
  uint64_t nonce = 0;
  for (auto _ : state) {
    const auto salt = quintaros::crypto::pow::pow_salt(pre);
    const auto n = quintaros::types::le64(nonce++);
    password.assign(pre.begin(), pre.end());
    password.insert(password.end(), n.begin(), n.end());
    if (!argon2id(password, salt, tag)) {
      state.SkipWithError(what);
      break;
    }
    benchmark::DoNotOptimize(tag);
  }
}

void BM_SodiumArgon2id(benchmark::State& state) {
  if (sodium_init() < 0) quintaros::types::fatal("libsodium failed to initialise");
  const auto memory_kib = static_cast<size_t>(state.range(0));
  time_reference(state, "crypto_pwhash_argon2id failed",
                 [&](const std::vector<uint8_t>& password, const auto& salt, uint8_t (&tag)[32]) {
                   return crypto_pwhash_argon2id(tag, sizeof tag, reinterpret_cast<const char*>(password.data()),
                                                 password.size(), salt.data(), 1, memory_kib * 1024,
                                                 crypto_pwhash_ALG_ARGON2ID13) == 0;
                 });
  state.SetLabel("libsodium");
}

// The same libargon2 code as the hasher, but with its per-call allocation.
void BM_Libargon2Allocating(benchmark::State& state) {
  const auto memory_kib = static_cast<uint32_t>(state.range(0));
  time_reference(state, "argon2id_hash_raw failed",
                 [&](const std::vector<uint8_t>& password, const auto& salt, uint8_t (&tag)[32]) {
                   return argon2id_hash_raw(1, memory_kib, 1, password.data(), password.size(), salt.data(),
                                            salt.size(), tag, sizeof tag) == ARGON2_OK;
                 });
  state.SetLabel("libargon2, allocating");
}

// libargon2's portable fill in memory kept from call to call, as the hasher used to run.
void BM_Libargon2Reused(benchmark::State& state) {
  const auto memory_kib = static_cast<uint32_t>(state.range(0));
  namespace detail = quintaros::crypto::pow::detail;
  detail::Argon2Memory memory(detail::argon2_block_count(memory_kib, 1));
  time_reference(state, "argon2id_into failed",
                 [&](const std::vector<uint8_t>& password, const auto& salt, uint8_t (&tag)[32]) {
                   const detail::Argon2Input in{.password = password,
                                                .salt = salt,
                                                .secret = {},
                                                .associated_data = {},
                                                .memory_kib = memory_kib,
                                                .passes = 1,
                                                .lanes = 1};
                   return detail::argon2id_into(memory, in, tag) == ARGON2_OK;
                 });
  state.SetLabel("libargon2, reused memory");
}

// Our fill forced onto one path (range 1: 0 portable, 1 SSSE3, 2 AVX2).
void BM_FillPath(benchmark::State& state) {
  const auto memory_kib = static_cast<uint32_t>(state.range(0));
  namespace detail = quintaros::crypto::pow::detail;
  const auto path = static_cast<detail::FillPath>(state.range(1));
  if (!detail::fill_path_supported(path)) {
    state.SkipWithError("path not supported here");
    return;
  }
  detail::Argon2Memory memory(detail::argon2_block_count(memory_kib, 1));
  time_reference(state, "argon2id_fill failed",
                 [&](const std::vector<uint8_t>& password, const auto& salt, uint8_t (&tag)[32]) {
                   const detail::Argon2Input in{.password = password,
                                                .salt = salt,
                                                .secret = {},
                                                .associated_data = {},
                                                .memory_kib = memory_kib,
                                                .passes = 1,
                                                .lanes = 1};
                   return detail::argon2id_fill(memory, in, tag, path);
                 });
  state.SetLabel(std::string(detail::to_string(path)));
}

BENCHMARK(BM_PowHasher)->Arg(1024)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumArgon2id)->Arg(1024)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libargon2Allocating)->Arg(1024)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libargon2Reused)->Arg(1024)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPath)->ArgsProduct({{1024, 32768}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace
