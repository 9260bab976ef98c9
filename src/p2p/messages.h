// Peer messages: the fifteen kinds that nodes exchange, one JSON object per line.
//
//   PeerMsg m{Ping{.nonce = 7}};
//   std::string text = to_json_string(m);        // {"type":"ping","nonce":7}
//   auto back = read_peer_msg(text);             // std::expected<PeerMsg, types::JsonError>
//   m.debug_string();                            // Ping { nonce: 7 }
//
// Each kind is a record described once below; the JSON form is the record layer's
// internally tagged one: "type" first with the wire name, then every field in declared
// order, no white space. Readers take the members in any order ("type" too), skip unknown
// members, refuse a repeated "type" or field, read numbers exactly (no fractions, signs
// or exponents, nothing out of range) and also accept the array form
// ["ping", 7], whose trailing defaulted fields may be left out. Hashes in the messages
// themselves are hex texts the sender chose (checked by their users); blocks and
// transactions keep their own JSON forms.
//
// Plain values: any number of threads read and write messages at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "consensus/blocks.h"
#include "ledger/tx.h"
#include "types/json_error.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"
#include "types/network_id.h"
#include "types/record.h"

namespace quintaros::p2p {

// First message of every dialled connection.
struct Hello {
  uint32_t wire = 0;
  types::NetworkId network = types::NetworkId::Devnet;
  std::string genesis;  // 64 lower-case hex digits as this node writes them
  uint64_t height = 0;
  std::string tip;
  std::string agent;
  uint16_t listen_port = 0;  // 0: the sender accepts no peers
  bool pruned = false;
  uint64_t first_height = 0;
  bool compact = false;  // the sender reads compact lines
  bool operator==(const Hello&) const = default;
};

// The answer to an accepted hello: the same without the agent.
struct HelloOk {
  uint32_t wire = 0;
  types::NetworkId network = types::NetworkId::Devnet;
  std::string genesis;
  uint64_t height = 0;
  std::string tip;
  uint16_t listen_port = 0;
  bool pruned = false;
  uint64_t first_height = 0;
  bool compact = false;
  bool operator==(const HelloOk&) const = default;
};

struct GetPeers : types::UnitVariant {};
struct Peers {
  std::vector<std::string> addrs;  // dial targets, host:port
  bool operator==(const Peers&) const = default;
};
struct Ping {
  uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};
struct GetBlocks {
  uint64_t from_height = 0;
  uint64_t limit = 0;
  bool operator==(const GetBlocks&) const = default;
};
struct Blocks {
  std::vector<consensus::Block> blocks;  // consecutive, from the requested height
  bool operator==(const Blocks&) const = default;
};
struct InvBlock {
  std::string hash;
  uint64_t height = 0;
  bool operator==(const InvBlock&) const = default;
};
struct GetBlock {
  std::string hash;
  bool operator==(const GetBlock&) const = default;
};
struct BlockMsg {
  consensus::Block block;
  bool operator==(const BlockMsg&) const = default;
};
struct TxMsg {
  ledger::tx::Transaction tx;
  bool operator==(const TxMsg&) const = default;
};
struct GetStatus : types::UnitVariant {};
struct Status {
  uint64_t height = 0;
  std::string tip;
  uint32_t bits = 0;
  uint64_t peers = 0;
  uint64_t mempool = 0;
  bool operator==(const Status&) const = default;
};
struct ErrorMsg {
  std::string message;
  bool operator==(const ErrorMsg&) const = default;
};

// The kinds in declared order; the order is the reader's list of known names.
using PeerMsgBody = std::variant<Hello, HelloOk, GetPeers, Peers, Ping, Pong, GetBlocks, Blocks, InvBlock, GetBlock,
                                 BlockMsg, TxMsg, GetStatus, Status, ErrorMsg>;

inline constexpr std::string_view kPeerMsgWireNames[] = {
    "hello", "hello_ok",  "get_peers", "peers", "ping", "pong",       "get_blocks", "blocks",
    "inv_block", "get_block", "block", "tx",   "get_status", "status", "error"};
inline constexpr std::string_view kPeerMsgKindNames[] = {
    "Hello",    "HelloOk",  "GetPeers", "Peers", "Ping", "Pong",      "GetBlocks", "Blocks",
    "InvBlock", "GetBlock", "Block",    "Tx",    "GetStatus", "Status", "Error"};
inline constexpr types::EnumNames kPeerMsgNames{"PeerMsg", kPeerMsgWireNames, kPeerMsgKindNames};
inline constexpr std::string_view kPeerMsgTag = "type";

// One message, owning everything it carries.
struct PeerMsg {
  PeerMsgBody body;

  template <class T>
  const T* get_if() const { return std::get_if<T>(&body); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(body); }
  // "hello", "blocks", ...
  std::string_view wire_name() const { return kPeerMsgWireNames[body.index()]; }
  // One line: "GetPeers", or "Ping { nonce: 7 }"; texts quoted and escaped, blocks and
  // transactions as their own Debug texts.
  std::string debug_string() const;
  bool operator==(const PeerMsg&) const = default;
};

// A "blocks" message over blocks its caller keeps: the page a get_blocks answer writes
// without copying. Written exactly as PeerMsg{Blocks{...}}; there is no reader. Lives no
// longer than the write that uses it.
struct BorrowedBlocks {
  std::span<const consensus::Block> blocks;
};

constexpr auto describe(std::type_identity<Hello>) {
  using H = Hello;
  return types::record<H>("Hello", types::field("wire", &H::wire), types::field("network", &H::network),
                          types::field("genesis", &H::genesis), types::field("height", &H::height),
                          types::field("tip", &H::tip), types::field("agent", &H::agent),
                          types::defaulted_field("listen_port", &H::listen_port),
                          types::defaulted_field("pruned", &H::pruned),
                          types::defaulted_field("first_height", &H::first_height),
                          types::defaulted_field("compact", &H::compact));
}
constexpr auto describe(std::type_identity<HelloOk>) {
  using H = HelloOk;
  return types::record<H>("HelloOk", types::field("wire", &H::wire), types::field("network", &H::network),
                          types::field("genesis", &H::genesis), types::field("height", &H::height),
                          types::field("tip", &H::tip), types::defaulted_field("listen_port", &H::listen_port),
                          types::defaulted_field("pruned", &H::pruned),
                          types::defaulted_field("first_height", &H::first_height),
                          types::defaulted_field("compact", &H::compact));
}
constexpr auto describe(std::type_identity<Peers>) {
  return types::record<Peers>("Peers", types::field("addrs", &Peers::addrs));
}
constexpr auto describe(std::type_identity<Ping>) { return types::record<Ping>("Ping", types::field("nonce", &Ping::nonce)); }
constexpr auto describe(std::type_identity<Pong>) { return types::record<Pong>("Pong", types::field("nonce", &Pong::nonce)); }
constexpr auto describe(std::type_identity<GetBlocks>) {
  return types::record<GetBlocks>("GetBlocks", types::field("from_height", &GetBlocks::from_height),
                                  types::field("limit", &GetBlocks::limit));
}
constexpr auto describe(std::type_identity<Blocks>) {
  return types::record<Blocks>("Blocks", types::field("blocks", &Blocks::blocks));
}
constexpr auto describe(std::type_identity<InvBlock>) {
  return types::record<InvBlock>("InvBlock", types::field("hash", &InvBlock::hash),
                                 types::field("height", &InvBlock::height));
}
constexpr auto describe(std::type_identity<GetBlock>) {
  return types::record<GetBlock>("GetBlock", types::field("hash", &GetBlock::hash));
}
constexpr auto describe(std::type_identity<BlockMsg>) {
  return types::record<BlockMsg>("Block", types::field("block", &BlockMsg::block));
}
constexpr auto describe(std::type_identity<TxMsg>) { return types::record<TxMsg>("Tx", types::field("tx", &TxMsg::tx)); }
constexpr auto describe(std::type_identity<Status>) {
  return types::record<Status>("Status", types::field("height", &Status::height), types::field("tip", &Status::tip),
                               types::field("bits", &Status::bits), types::field("peers", &Status::peers),
                               types::field("mempool", &Status::mempool));
}
constexpr auto describe(std::type_identity<ErrorMsg>) {
  return types::record<ErrorMsg>("Error", types::field("message", &ErrorMsg::message));
}

// Reads one message from one complete JSON text (nothing but white space after it).
std::expected<PeerMsg, types::JsonError> read_peer_msg(std::string_view text);

}  // namespace quintaros::p2p

template <>
struct quintaros::types::Codec<quintaros::p2p::PeerMsgBody>
    : quintaros::types::TaggedVariantCodec<quintaros::p2p::PeerMsgBody, quintaros::p2p::kPeerMsgNames,
                                           quintaros::p2p::kPeerMsgTag> {};

template <>
struct quintaros::types::Codec<quintaros::p2p::PeerMsg> {
  template <class W>
  static void write(W& w, const quintaros::p2p::PeerMsg& m) { Codec<quintaros::p2p::PeerMsgBody>::write(w, m.body); }
  template <class R>
  static bool read(R& r, quintaros::p2p::PeerMsg& m) { return Codec<quintaros::p2p::PeerMsgBody>::read(r, m.body); }
};

namespace quintaros::p2p {

// {"type":"blocks","blocks":[...]}, byte for byte what the owned message writes: the
// frame around the blocks' own record writer. Stops at the sink's first refusal.
// The text of a "blocks" message around its blocks' texts (comma-separated).
inline constexpr std::string_view kBlocksOpen = R"({"type":"blocks","blocks":[)";
inline constexpr std::string_view kBlocksClose = "]}";

template <class Sink>
types::IoResult write_json(Sink& sink, const BorrowedBlocks& m) {
  if (auto r = sink.write(types::as_bytes(kBlocksOpen)); !r) return r;
  for (size_t i = 0; i < m.blocks.size(); ++i) {
    if (i != 0) {
      if (auto r = sink.write(types::as_bytes(",")); !r) return r;
    }
    if (auto r = types::write_json(sink, m.blocks[i]); !r) return r;
  }
  return sink.write(types::as_bytes(kBlocksClose));
}

}  // namespace quintaros::p2p
