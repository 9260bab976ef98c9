#include "p2p/messages.h"

#include <array>
#include <tuple>

namespace quintaros::p2p {
namespace detail {

// A payload read together with its "type" member, for lines that name their kind first
// (every line our writers produce). The record reader then streams the payload straight
// from the text instead of buffering the whole object until the tag is known; a second
// "type" is still a duplicate field, unknown members are still skipped.
template <class P>
struct WithTag : P {
  std::string tag;
};

template <class P>
constexpr auto describe(std::type_identity<WithTag<P>>) {
  using W = WithTag<P>;
  return std::apply(
      [](const auto&... f) {
        return types::record<W>(
            types::kDescription<P>.name, types::Field<W, std::string>{"type", &W::tag, types::Presence::Required},
            types::Field<W, typename std::decay_t<decltype(f)>::Member>{
                f.name, static_cast<typename std::decay_t<decltype(f)>::Member W::*>(f.member), f.presence}...);
      },
      types::kDescription<P>.fields);
}

using Reader = std::expected<PeerMsg, types::JsonError> (*)(std::string_view);

template <size_t I>
std::expected<PeerMsg, types::JsonError> read_tag_first(std::string_view text) {
  using P = std::variant_alternative_t<I, PeerMsgBody>;
  auto w = types::from_json<WithTag<P>>(text);
  if (!w) return std::unexpected(std::move(w.error()));
  return PeerMsg{PeerMsgBody(std::in_place_index<I>, std::move(static_cast<P&>(*w)))};
}

template <size_t I>
constexpr Reader tag_first_reader() {
  if constexpr (types::is_unit_variant_v<std::variant_alternative_t<I, PeerMsgBody>>) return nullptr;
  else return &read_tag_first<I>;
}

// One reader per kind with fields; unit kinds are small and take the general path.
constexpr auto kTagFirstReaders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{tag_first_reader<I>()...};
}(std::make_index_sequence<std::variant_size_v<PeerMsgBody>>{});

// The kind of a text that starts exactly {"type":"<name>" followed by , or }.
std::optional<size_t> leading_kind(std::string_view text) {
  static constexpr std::string_view kHead = R"({"type":")";
  if (!text.starts_with(kHead)) return std::nullopt;
  size_t end = text.find('"', kHead.size());
  if (end == std::string_view::npos || end + 1 >= text.size()) return std::nullopt;
  if (text[end + 1] != ',' && text[end + 1] != '}') return std::nullopt;
  std::string_view name = text.substr(kHead.size(), end - kHead.size());
  for (size_t i = 0; i < std::size(kPeerMsgWireNames); ++i) {
    if (kPeerMsgWireNames[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace detail

std::string PeerMsg::debug_string() const {
  return std::visit(
      [&]<class P>(const P& payload) -> std::string {
        if constexpr (types::is_unit_variant_v<P>) return std::string(kPeerMsgKindNames[body.index()]);
        else return types::debug_text(payload);  // each record is named after its kind
      },
      body);
}

std::expected<PeerMsg, types::JsonError> read_peer_msg(std::string_view text) {
  if (auto kind = detail::leading_kind(text)) {
    if (auto reader = detail::kTagFirstReaders[*kind]) return reader(text);
  }
  return types::from_json<PeerMsg>(text);
}

}  // namespace quintaros::p2p
