#include "p2p/messages.h"

namespace quintaros::p2p {

std::string PeerMsg::debug_string() const {
  return std::visit(
      [&]<class P>(const P& payload) -> std::string {
        if constexpr (types::is_unit_variant_v<P>) return std::string(kPeerMsgKindNames[body.index()]);
        else return types::debug_text(payload);  // each record is named after its kind
      },
      body);
}

std::expected<PeerMsg, types::JsonError> read_peer_msg(std::string_view text) {
  return types::from_json<PeerMsg>(text);
}

}  // namespace quintaros::p2p
