// The light-client gateway's HTTP rules, apart from its sockets: where the header block
// ends, the request line, the framing rules, the body length, the client key the rate
// limit counts under, the routes and the response head. Pure functions, so the request
// parsing can be fuzzed and tested without a connection.
//
// One request per connection, no keep-alive: every answer carries "Connection: close".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "node/rpc/records.h"
#include "net/socket.h"

namespace quintaros::node::mobile {

inline constexpr size_t kMaxHeaderBytes = 16'384;  // request line and blank line included
inline constexpr size_t kHeaderReadSize = 4'096;
inline constexpr uint64_t kMaxBodyBytes = 524'288;
inline constexpr size_t kBodyReadSize = 8'192;

// Fixed error texts.
inline constexpr std::string_view kInvalidFraming = "invalid HTTP framing";
inline constexpr std::string_view kPostJsonRpc = "POST a JSON-RPC body";
inline constexpr std::string_view kBodyTooLarge = "body too large";
inline constexpr std::string_view kRateLimited = "rate limited";

// Where the header block of `buffer` ends: the offset of its first CR LF CR LF, none
// while it has not come yet (read more), or "headers too large" once the block, or the
// buffer without it, reaches past the limit.
std::expected<std::optional<size_t>, std::string> find_header_end(std::string_view buffer);

struct RequestLine {
  std::string method;  // empty when the line holds no word
  std::string path;    // "/" when the line holds one word
};
// The first line of the header text (up to LF, a CR before it dropped), split at blanks.
RequestLine request_line(std::string_view header_text);

// GET and OPTIONS carry no body: nothing may follow the blank line, every header line
// is "name:value" with a token name and no control byte in the value, a Content-Length
// appears at most once and reads "0", and no Transfer-Encoding is sent.
bool bodiless_framing_ok(std::string_view header_text, std::string_view leftover);

// The declared length of a POST body. Every header line is "name:value" with a token
// name (ASCII letters, digits and "-"), else "invalid header"; then "chunked bodies
// unsupported",
// "duplicate content length", "invalid content length", "number too large to fit in
// target type" or "content length required".
std::expected<uint64_t, std::string> body_length(std::string_view header_text);

// The key the rate limit counts under: "unknown" without a peer address, the peer's IP
// text, or, for a loopback peer when the local proxy is trusted, "fwd:{}" with the last
// address of the first X-Forwarded-For header when it parses as an IP.
std::string client_key(const std::optional<net::IpAddr>& peer, std::string_view header_text,
                       bool trust_loopback_proxy);

// The RPC method a GET path is answered with, or none (405).
std::optional<std::string_view> get_route(std::string_view path);

// Whether a POSTed method may run through the gateway (exact, case-sensitive).
bool post_allowed(std::string_view method);

// "OK", "No Content", ... and "Error" for any code the gateway never sends.
std::string_view reason_phrase(uint16_t status);

// The status line and the seven fixed head lines, then the blank line.
std::string response_head(uint16_t status, size_t body_length);

// {"error":"<text>"}, escaped as JSON requires.
std::string error_body(std::string_view text);

// What the gateway does with a request whose header block has been read.
struct Route {
  enum class Kind {
    Answer,    // answer `status` with `body` at once
    Get,       // dispatch `method` with empty params and id 1
    ReadBody,  // a POST: read `length` bytes (the leftover first), then post_answer
  };
  Kind kind = Kind::Answer;
  uint16_t status = 0;
  std::string body;
  std::string method;
  uint64_t length = 0;
};
Route route_request(std::string_view header_text, std::string_view leftover);

// A POST body that has been read whole: the request to dispatch, or the 400 or 403
// answer (status and body).
struct PostAnswer {
  uint16_t status;
  std::string body;
};
std::expected<rpc::RpcReq, PostAnswer> post_request(std::string_view body);

}  // namespace quintaros::node::mobile
