/*
 * Builds output records whose commitments carry the tag in every byte but the last, which is
 * always 0x01.
 */
#include "wallet_fixture.h"

namespace quintaros::wallet::testing {

OwnedOutput fake_owned(uint8_t tag, uint64_t value, uint64_t height) {
  OwnedOutput o;
  o.commit.bytes.fill(tag);
  o.commit.bytes[31] = 0x01;
  o.value = value;
  o.blind_hex = "07" + std::string(62, '0');
  o.key_offset_hex = "09" + std::string(62, '0');
  o.height = height;
  return o;
}

}  // namespace quintaros::wallet::testing
