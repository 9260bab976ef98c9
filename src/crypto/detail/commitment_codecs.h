// Record forms of Commitment and RangeProofBytes, for the records that hold them
// (kernels, outputs): a commitment is its 32 bytes (JSON array of 32 numbers, binary
// raw), a range proof its byte list (JSON array, binary u64 length then the bytes).
// Belongs beside the types themselves; kept here until commit.h and rangeproof.h
// carry their own.
#pragma once

#include "crypto/commit.h"
#include "crypto/rangeproof.h"
#include "types/record.h"

template <>
struct quintaros::types::Codec<quintaros::crypto::Commitment> {
  template <class W>
  static void write(W& w, const quintaros::crypto::Commitment& v) {
    w.write_byte_array(std::span<const uint8_t>(v.bytes));
  }
  template <class R>
  static bool read(R& r, quintaros::crypto::Commitment& v) {
    return r.read_byte_array(std::span<uint8_t>(v.bytes));
  }
};

template <>
struct quintaros::types::Codec<quintaros::crypto::RangeProofBytes> {
  template <class W>
  static void write(W& w, const quintaros::crypto::RangeProofBytes& v) {
    w.write_byte_list(std::span<const uint8_t>(v.bytes));
  }
  template <class R>
  static bool read(R& r, quintaros::crypto::RangeProofBytes& v) {
    return r.read_byte_list(v.bytes);
  }
};
