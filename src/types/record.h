// Record descriptions: each record states its fields once, and every form derives from it.
//
// A record type describes itself with a free function `describe` in its own namespace,
// found by argument-dependent lookup:
//
//   struct Kernel {
//     uint8_t features = 0;
//     uint64_t fee_darks = 0;
//     std::optional<SchnorrSig> stealth_sig;   // optional: may be missing when read
//     std::vector<uint8_t> extra;
//     bool operator==(const Kernel&) const = default;
//   };
//   constexpr auto describe(std::type_identity<Kernel>) {
//     return types::record<Kernel>("Kernel", types::field("features", &Kernel::features),
//                                  types::field("fee_darks", &Kernel::fee_darks),
//                                  types::field("stealth_sig", &Kernel::stealth_sig),
//                                  types::defaulted_field("extra", &Kernel::extra));
//   }
//
// Then to_json(k), to_json_pretty(k), to_json_value(k), to_binary(k), from_json<Kernel>(text),
// from_json_value<Kernel>(v), from_json_content<Kernel>(v), from_binary<Kernel>(bytes) and
// debug_text(k) all work. Fields are written in declared order. A field whose type is
// std::optional is optional (a missing key reads as absent); defaulted_field marks a field
// that reads as its type's default value when missing.
//
// Types with a form of their own specialise Codec<T> (see the built-in ones below and
// UnitEnumCodec for enumerations without data). A Codec has
//   template <class W> static void write(W& w, const T& v);   // any writer
//   template <class R> static bool read(R& r, T& v);          // any reader; false = r holds the error
// and is written in terms of the writer and reader primitives:
//   writers: write_uint (typed: the binary form has the width), write_bool, write_string, write_byte_array, write_byte_list,
//            write_vector, write_optional, write_record, write_unit_variant, write_variant,
//            write_tagged_variant (JSON and Debug writers only)
//   readers: read_uint, read_bool, read_string, read_byte_array, read_byte_list,
//            read_vector, read_optional, read_record, read_unit_variant, read_variant,
//            read_tagged_variant (JSON readers only)
//
// Enumerations with data are std::variants of payload types, one alternative per variant in
// declared order; a payload is any type with a Codec, or a type derived from UnitVariant for
// a variant without data. Two forms:
//
//   // Externally tagged: JSON "ping" for a unit variant, {"block": {...}} otherwise;
//   // binary the u32 index then the payload; Debug "Ping" / "Block(Block { .. })".
//   struct Ping : types::UnitVariant {};
//   using Message = std::variant<Ping, Block, Transaction>;
//   inline constexpr std::string_view kMessageJson[] = {"ping", "block", "tx"};
//   inline constexpr std::string_view kMessageDebug[] = {"Ping", "Block", "Tx"};
//   inline constexpr types::EnumNames kMessageNames{"Message", kMessageJson, kMessageDebug};
//   template <> struct types::Codec<Message> : types::VariantCodec<Message, kMessageNames> {};
//
//   // Internally tagged: {"type":"get_blocks","from":5,"count":2} with the payload's fields
//   // beside the tag, {"type":"get_tip"} for a unit variant; JSON only. Payloads are records.
//   inline constexpr std::string_view kTypeTag = "type";
//   template <> struct types::Codec<Request> : types::TaggedVariantCodec<Request, kRequestNames, kTypeTag> {};
//
// A tagged form may name its variant after the payload's fields, so the object is
// buffered (keys in text order, repeats kept) until the tag is known, and the payload is
// then read from that buffer: payload errors carry no position of their own.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quintaros::types {

enum class Presence { Required, Optional, Defaulted };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, is_optional_v<M> ? Presence::Optional : Presence::Required};
}

// Missing when read: the member type's default value.
template <class T, class M>
constexpr Field<T, M> defaulted_field(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted};
}

template <class T, class... F>
struct RecordDescription {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr size_t size = sizeof...(F);
  static_assert(sizeof...(F) <= 64, "records keep their seen-field set in one 64-bit mask");
};

template <class T, class... M>
constexpr auto record(std::string_view name, Field<T, M>... fields) {
  return RecordDescription<T, Field<T, M>...>{name, std::tuple<Field<T, M>...>{fields...}};
}

template <class T>
concept Described = requires { describe(std::type_identity<T>{}); };

template <Described T>
inline constexpr auto kDescription = describe(std::type_identity<T>{});

// Calls f(field, index) for each field in declared order.
template <class D, class F>
constexpr void for_each_field(const D& d, F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(d.fields), I), ...);
  }(std::make_index_sequence<D::size>{});
}

// Calls f(field) for the field with index i; false when there is none.
template <class D, class F>
constexpr bool visit_field(const D& d, size_t i, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return ((i == I ? (f(std::get<I>(d.fields)), true) : false) || ...);
  }(std::make_index_sequence<D::size>{});
}

// Names of an enumeration's variants in declared order (the order is the binary index).
struct EnumNames {
  std::string_view type_name;                        // "NetworkId"
  std::span<const std::string_view> names;           // JSON names: "mainnet", ...
  std::span<const std::string_view> debug_names;     // Debug text: "Mainnet", ...
};

template <class T>
struct Codec;  // specialised per type; records get theirs from their description

template <class U>
constexpr std::string_view uint_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  else if constexpr (sizeof(U) == 2) return "u16";
  else if constexpr (sizeof(U) == 4) return "u32";
  else return "u64";
}

template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct Codec<U> {
  template <class W>
  static void write(W& w, U v) { w.write_uint(v); }
  template <class R>
  static bool read(R& r, U& v) { return r.read_uint(v); }
};

template <>
struct Codec<bool> {
  template <class W>
  static void write(W& w, bool v) { w.write_bool(v); }
  template <class R>
  static bool read(R& r, bool& v) { return r.read_bool(v); }
};

template <>
struct Codec<std::string> {
  template <class W>
  static void write(W& w, const std::string& v) { w.write_string(v); }
  template <class R>
  static bool read(R& r, std::string& v) { return r.read_string(v); }
};

template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  template <class W>
  static void write(W& w, const std::array<uint8_t, N>& v) { w.write_byte_array(std::span<const uint8_t>(v)); }
  template <class R>
  static bool read(R& r, std::array<uint8_t, N>& v) { return r.read_byte_array(std::span<uint8_t>(v)); }
};

template <>
struct Codec<std::vector<uint8_t>> {
  template <class W>
  static void write(W& w, const std::vector<uint8_t>& v) { w.write_byte_list(std::span<const uint8_t>(v)); }
  template <class R>
  static bool read(R& r, std::vector<uint8_t>& v) { return r.read_byte_list(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class W>
  static void write(W& w, const std::vector<T>& v) { w.write_vector(v); }
  template <class R>
  static bool read(R& r, std::vector<T>& v) { return r.read_vector(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class W>
  static void write(W& w, const std::optional<T>& v) { w.write_optional(v); }
  template <class R>
  static bool read(R& r, std::optional<T>& v) { return r.read_optional(v); }
};

template <Described T>
struct Codec<T> {
  template <class W>
  static void write(W& w, const T& v) { w.write_record(v, kDescription<T>); }
  template <class R>
  static bool read(R& r, T& v) { return r.read_record(v, kDescription<T>); }
};

// Enumerations without data whose values are 0..n-1 in declared order:
//   template <> struct Codec<NetworkId> : UnitEnumCodec<NetworkId, kNetworkIdNames> {};
template <class E, const EnumNames& Names>
struct UnitEnumCodec {
  template <class W>
  static void write(W& w, E v) { w.write_unit_variant(Names, static_cast<size_t>(v)); }
  template <class R>
  static bool read(R& r, E& v) {
    size_t index = 0;
    if (!r.read_unit_variant(Names, index)) return false;
    v = static_cast<E>(index);
    return true;
  }
};

// The payload of a variant without data.
struct UnitVariant {
  bool operator==(const UnitVariant&) const = default;
};
template <class T>
inline constexpr bool is_unit_variant_v = std::is_base_of_v<UnitVariant, T>;

// Calls f(std::integral_constant<size_t, I>) for the alternative I == i of variant type V;
// false when there is none or f answers false.
template <class V, class F>
bool visit_alternative(size_t i, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    ((i == I ? (ok = f(std::integral_constant<size_t, I>{}), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Bit i set: variant i has no data.
template <class... A>
constexpr uint64_t unit_variant_mask(std::type_identity<std::variant<A...>>) {
  static_assert(sizeof...(A) <= 64, "variant shapes are kept in one 64-bit mask");
  uint64_t mask = 0;
  size_t i = 0;
  ((mask |= is_unit_variant_v<A> ? uint64_t{1} << i : 0, ++i), ...);
  return mask;
}

template <class V, size_t I>
bool read_alternative(V& v, auto& r) {
  using P = std::variant_alternative_t<I, V>;
  auto& p = v.template emplace<I>();
  if constexpr (is_unit_variant_v<P>) return true;
  else return Codec<P>::read(r, p);
}

// Externally tagged enumerations with data (see the header comment).
template <class V, const EnumNames& Names>
struct VariantCodec {
  static constexpr uint64_t kUnits = unit_variant_mask(std::type_identity<V>{});

  template <class W>
  static void write(W& w, const V& v) {
    std::visit([&](const auto& p) { write_payload(w, v.index(), p); }, v);
  }
  template <class R>
  static bool read(R& r, V& v) {
    return r.read_variant(Names, kUnits, [&](size_t index) {
      return visit_alternative<V>(index, [&](auto I) { return read_alternative<V, decltype(I)::value>(v, r); });
    });
  }

 private:
  template <class W, class P>
  static void write_payload(W& w, size_t index, const P& p) {
    if constexpr (is_unit_variant_v<P>) w.write_unit_variant(Names, index);
    else w.write_variant(Names, index, p);
  }
};

// Internally tagged enumerations: JSON objects whose key Tag names the variant.
template <class V, const EnumNames& Names, const std::string_view& Tag>
struct TaggedVariantCodec {
  template <class W>
  static void write(W& w, const V& v) {
    std::visit([&](const auto& p) { w.write_tagged_variant(Names, Tag, v.index(), p); }, v);
  }
  template <class R>
  static bool read(R& r, V& v) {
    return r.read_tagged_variant(Names, Tag, [&](size_t index, auto& content) {
      return visit_alternative<V>(index, [&](auto I) {
        if constexpr (is_unit_variant_v<std::variant_alternative_t<decltype(I)::value, V>>) {
          v.template emplace<decltype(I)::value>();
          return content.read_tagged_unit();
        } else {
          return read_alternative<V, decltype(I)::value>(v, content);
        }
      });
    });
  }
};

template <class T>
concept HasDebugString = requires(const T& t) {
  { t.debug_string() } -> std::convertible_to<std::string>;
};

// The Debug text of any value with a Codec: records as `Name { field: value, .. }`,
// absent optionals as None, present ones as Some(..), lists in brackets, e.g.
//   "SchnorrSig { r: [1, 2, ...], s: [...] }", "Some(Devnet)", "[]".
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  template <class U>
  void write_uint(U v) { out_ += std::to_string(static_cast<uint64_t>(v)); }
  void write_bool(bool v) { out_ += v ? "true" : "false"; }
  void write_string(std::string_view s);
  void write_byte_array(std::span<const uint8_t> b) { bytes(b); }
  void write_byte_list(std::span<const uint8_t> b) { bytes(b); }
  template <class T>
  void write_vector(const std::vector<T>& v) {
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ", ";
      value(v[i]);
    }
    out_ += ']';
  }
  template <class T>
  void write_optional(const std::optional<T>& v) {
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    value(*v);
    out_ += ')';
  }
  template <class T, class D>
  void write_record(const T& v, const D& d) {
    out_ += d.name;
    if constexpr (D::size == 0) return;
    out_ += " { ";
    for_each_field(d, [&](const auto& f, size_t i) {
      if (i) out_ += ", ";
      out_ += f.name;
      out_ += ": ";
      value(v.*f.member);
    });
    out_ += " }";
  }
  void write_unit_variant(const EnumNames& n, size_t index) {
    out_ += index < n.debug_names.size() ? n.debug_names[index] : n.names[index];
  }
  template <class T>
  void write_variant(const EnumNames& n, size_t index, const T& payload) {
    write_unit_variant(n, index);
    out_ += '(';
    value(payload);
    out_ += ')';
  }
  // Debug text does not depend on the JSON tagging.
  template <class T>
  void write_tagged_variant(const EnumNames& n, std::string_view, size_t index, const T& payload) {
    if constexpr (is_unit_variant_v<T>) write_unit_variant(n, index);
    else write_variant(n, index, payload);
  }

 private:
  void bytes(std::span<const uint8_t> b) {
    out_ += '[';
    for (size_t i = 0; i < b.size(); ++i) {
      if (i) out_ += ", ";
      out_ += std::to_string(b[i]);
    }
    out_ += ']';
  }
  // A nested value with a Debug text of its own (Commitment, Hash256, TxKernel) keeps it,
  // so a field reads the same inside a record as on its own.
  template <class T>
  void value(const T& v) {
    if constexpr (HasDebugString<T>) out_ += v.debug_string();
    else Codec<T>::write(*this, v);
  }

  std::string& out_;
};

// Quotes the text and escapes the quote, the backslash, \n, \r, \t and \0 by name and
// every other control character as \u{hex}: one line, unambiguous, otherwise as written.
inline void DebugWriter::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\0': out_ += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out_ += "\\u{";
          if (c >= 16) out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
          out_ += '}';
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  DebugWriter w(out);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace quintaros::types
