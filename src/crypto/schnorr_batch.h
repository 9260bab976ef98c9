// Many Schnorr signatures checked in one multiscalar multiplication.
//
// With random 128-bit weights z_i drawn for each verification from the thread's
// generator, the batch holds when
//   Σ z_i·(s_i·G_i − e_i·P_i − R_i) = 0,
// which, but with probability about 2^-128, is exactly when every single equation of
// schnorr::verify holds: a batch of signatures that each verify is always accepted, and
// one that holds where a single check fails would need the weights in advance. A false
// verdict says only that some signature fails (or that no weights could be drawn): the
// caller learns which one from the single checks.
//
//   schnorr::Batch batch;
//   batch.add(excess, generator_h(), kernel_msg, kernel_sig);
//   batch.add(ephemeral_key, generator_b(), output_msg, sender_sig);
//   if (!batch.verify(workers)) { /* check each with schnorr::verify, in order */ }
//
// Not thread safe while items are added; verify is const and joins its workers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/ristretto.h"
#include "crypto/schnorr_sig.h"

namespace quintaros::crypto::schnorr {

class Batch {
 public:
  // Records one check of `sig` on `msg` for public key P under generator G; msg is copied.
  // B and H cost one shared term for the whole batch, any other G one term per item.
  void add(const Point& P, const Point& G, std::span<const uint8_t> msg, const SchnorrSig& sig);
  // The same for a key still encoded: verify decodes it with the nonces R, in batches.
  // A key that does not decode makes verify false.
  void add_encoded(std::span<const uint8_t, 32> P, const Point& G, std::span<const uint8_t> msg,
                   const SchnorrSig& sig);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  // True when every recorded signature verifies (an empty batch does). Decoding, the
  // challenges and the multiplication are split over up to `workers` threads.
  bool verify(unsigned workers = 1) const;

  // The batch's terms under fresh weights, for one multiplication that holds other
  // equations too: B's and H's scalars are added into `b` and `h`, every other term is
  // appended. False when no weights could be drawn or an item cannot take part (a nonce
  // or key that does not decode, a non-canonical s); verify() is false then as well.
  bool append_terms(Scalar& b, Scalar& h, std::vector<Scalar>& scalars, std::vector<Point>& points) const;

 private:
  enum class Gen : uint8_t { B, H, Other };
  static Gen classify_generator(const Point& G);
  // The terms of items [begin, end) under the weights z (z[i] for item i), as
  // append_terms gives them.
  bool add_terms(size_t begin, size_t end, std::span<const Scalar> z, Scalar& b, Scalar& h,
                 std::vector<Scalar>& scalars, std::vector<Point>& points) const;
  struct Item {
    Point P;  // when not encoded
    Point G;  // used when gen is Other
    Gen gen;
    bool encoded = false;
    std::array<uint8_t, 32> p_bytes{};  // when encoded
    SchnorrSig sig;
    std::vector<uint8_t> msg;
  };
  std::vector<Item> items_;
};

}  // namespace quintaros::crypto::schnorr
