// Schnorr signing and verification beside libsodium's Ed25519 on a 32-byte message,
// the size every caller signs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "crypto/generators.h"
#include "crypto/schnorr.h"

namespace {

using namespace quintaros::crypto;

// One secret, one message and the signatures over it, built once and read by every benchmark here.
// The constructor's order matters: the message and x must be filled before anything is derived or
// signed from them.
struct Keys {
  Keys() {
    // Must precede the other libsodium calls. It returns 1 when the library is already
    // initialised, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(msg.data(), msg.size());
    std::array<uint8_t, 64> wide;
    randombytes_buf(wide.data(), wide.size());
    x = Scalar::from_wide(wide);
    // The same x gives one public key per generator; a signature verifies only against the key and
    // generator it was made with, so the b and h values must not be mixed.
    pb = mul_base(x);
    ph = mul_h(x);
    pb_bytes = pb.encode();
    ph_bytes = ph.encode();
    sig_b = schnorr::sign(x, generator_b(), msg);
    sig_h = schnorr::sign(x, generator_h(), msg);
    crypto_sign_keypair(ed_pk.data(), ed_sk.data());
    // The length output may be null because a detached Ed25519 signature has a fixed size.
    crypto_sign_detached(ed_sig.data(), nullptr, msg.data(), msg.size(), ed_sk.data());
  }
  std::array<uint8_t, 32> msg;
  Scalar x;
  Point pb, ph;
  std::array<uint8_t, 32> pb_bytes, ph_bytes;
  SchnorrSig sig_b, sig_h;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> ed_pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> ed_sk;
  std::array<uint8_t, crypto_sign_BYTES> ed_sig;
};
// Built on the first call. Benchmarks call this before their loop, which keeps key generation and
// signing out of the timings.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Like libsodium's verify, these take the public key as bytes and decode it each time.
void BM_Ours_VerifyB(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    // Decoding stays inside the loop so that it is timed. The result is dereferenced unchecked
    // because the bytes came from encoding a valid point.
    const auto p = Point::decode(k.pb_bytes);
    benchmark::DoNotOptimize(schnorr::verify(*p, generator_b(), k.msg, k.sig_b));
  }
}
void BM_Ours_VerifyH(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    const auto p = Point::decode(k.ph_bytes);
    benchmark::DoNotOptimize(schnorr::verify(*p, generator_h(), k.msg, k.sig_h));
  }
}
// A key that was not decoded (computed): verify pays for its encoding instead.
void BM_Ours_VerifyB_ComputedKey(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) benchmark::DoNotOptimize(schnorr::verify(k.pb, generator_b(), k.msg, k.sig_b));
}
// An arbitrary generator: no fixed tables, full-length double multiplication.
void BM_Ours_VerifyOtherGenerator(benchmark::State& state) {
  const auto& k = keys();
  // The input is a 9 followed by 63 zero bytes, so the generator is the same in every run. The
  // statics keep this setup from repeating when the library calls the function again to settle its
  // iteration count.
  static const Point g = Point::from_uniform_bytes(std::array<uint8_t, 64>{9});
  static const Point p = g.mul(k.x);
  static const SchnorrSig sig = schnorr::sign(k.x, g, k.msg);
  for (auto _ : state) benchmark::DoNotOptimize(schnorr::verify(p, g, k.msg, sig));
}
void BM_Sodium_Ed25519Verify(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(k.ed_sig.data(), k.msg.data(), k.msg.size(), k.ed_pk.data()));
}
void BM_Ours_SignB(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) benchmark::DoNotOptimize(schnorr::sign(k.x, generator_b(), k.msg));
}
void BM_Sodium_Ed25519Sign(benchmark::State& state) {
  const auto& k = keys();
  // A local buffer, since the shared keys are const.
  std::array<uint8_t, crypto_sign_BYTES> sig;
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, k.msg.data(), k.msg.size(), k.ed_sk.data());
    benchmark::DoNotOptimize(sig);
  }
}

BENCHMARK(BM_Ours_VerifyB);
BENCHMARK(BM_Ours_VerifyH);
BENCHMARK(BM_Ours_VerifyB_ComputedKey);
BENCHMARK(BM_Ours_VerifyOtherGenerator);
BENCHMARK(BM_Sodium_Ed25519Verify);
BENCHMARK(BM_Ours_SignB);
BENCHMARK(BM_Sodium_Ed25519Sign);

}  // namespace
