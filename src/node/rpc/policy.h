// Whether the RPC server may run on an address, with which token, and the token check.
//
// Loopback addresses (IPv4 127.0.0.0/8 or exactly ::1, numeric only) run with or
// without a token; any other text (0.0.0.0, a host name, ::ffff:127.0.0.1) needs
// "QR_ALLOW_PUBLIC_RPC" and a token. A token shorter than 32 characters (Unicode scalar
// values) refuses the server whatever the address.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/environment.h"

namespace quintaros::node::rpc {

inline constexpr size_t kMinTokenChars = 32;

// The token the server demands (none: every request is served), or the refusal text.
std::expected<std::optional<std::string>, std::string> bind_policy(std::string_view rpc_listen,
                                                                   const types::Environment& env);

// A numeric socket address whose IP is 127.x.y.z or ::1.
bool is_loopback_listen(std::string_view rpc_listen);

// Byte-for-byte equality whose time depends only on the lengths.
bool token_matches(const std::optional<std::string>& given, std::string_view token);

}  // namespace quintaros::node::rpc
