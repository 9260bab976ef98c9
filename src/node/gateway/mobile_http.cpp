/*
 * Turns the bytes of an HTTP request into a decision and builds the answer text, without touching
 * a socket or the node. The caller finds the header end, derives the rate key, then hands the
 * header block, without its closing blank line, and the bytes after it to route_request. That
 * yields a ready answer, a method for a GET, or the length of a body to read; such a body must
 * pass post_request before its method is dispatched. No state is kept between calls.
 */
#include "node/gateway/mobile_http.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "node/rpc/frame.h"
#include "types/utf8.h"

namespace quintaros::node::mobile {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool token_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Tab is the one control character let through. When the block is split at CRLF, a lone CR or LF
// stays inside the value and is refused here.
bool clean_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x7F || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

// Calls `f(line)` for every line after the request line, split at `sep`; a CR before an
// LF separator is dropped.
template <class F>
bool each_header_line(std::string_view text, std::string_view sep, F&& f) {
  // The first separator ends the request line. The block has no trailing separator, so the last
  // header runs to the end of the text.
  size_t pos = text.find(sep);
  if (pos == std::string_view::npos) return true;  // the request line alone
  pos += sep.size();
  for (;;) {
    const size_t end = text.find(sep, pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (sep == "\n" && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return false;
    if (end == std::string_view::npos) return true;
    pos = end + sep.size();
  }
}

// Inserts the text unescaped, so it suits only fixed messages without quotes or backslashes;
// error_body handles variable text.
std::string fixed_body(std::string_view text) { return fmt::format("{{\"error\":\"{}\"}}", text); }

}  // namespace

// Has three outcomes: the offset of the blank line, an empty optional when more bytes are needed,
// or an error. The limit includes the blank line's 4 bytes; body bytes already behind it don't
// count.
std::expected<std::optional<size_t>, std::string> find_header_end(std::string_view buffer) {
  if (buffer.size() >= 4) {
    const size_t p = buffer.find(kBlankLine);
    if (p != std::string_view::npos) {
      if (p + 4 > kMaxHeaderBytes) return std::unexpected(std::string("headers too large"));
      return std::optional<size_t>(p);
    }
  }
  if (buffer.size() >= kMaxHeaderBytes) return std::unexpected(std::string("headers too large"));
  return std::optional<size_t>();
}

// Splits at runs of blanks and keeps the first two words, so the protocol version is not looked
// at. "GET" alone gives the path "/"; an empty line gives an empty method, which ends in 405.
RequestLine request_line(std::string_view header_text) {
  std::string_view line = header_text.substr(0, header_text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  RequestLine out;
  std::array<std::string_view, 2> words;
  size_t n = 0;
  size_t i = 0;
  while (i < line.size() && n < words.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words[n++] = line.substr(start, i - start);
  }
  out.method = n > 0 ? std::string(words[0]) : std::string();
  out.path = n > 1 ? std::string(words[1]) : std::string("/");
  return out;
}

// Accepts only headers that announce no body: a single "Content-Length: 0" passes, while "00", a
// repeated length or a Transfer-Encoding header is refused.
bool bodiless_framing_ok(std::string_view header_text, std::string_view leftover) {
  if (!leftover.empty()) return false;
  bool seen_length = false;
  return each_header_line(header_text, "\r\n", [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (!token_name(name) || !clean_value(value)) return false;
    if (iequals(name, "transfer-encoding")) return false;
    if (iequals(name, "content-length")) {
      if (seen_length || trim_ascii(value) != "0") return false;
      seen_length = true;
    }
    return true;
  });
}

std::expected<uint64_t, std::string> body_length(std::string_view header_text) {
  std::optional<uint64_t> length;
  std::string error;
  each_header_line(header_text, "\n", [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      error = "invalid header";
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    // The name rule of the bodiless requests: a name with a blank before its colon
    // ("Content-Length : 5") is not the header it spells to us, but a proxy in front
    // may read it as that header and frame the body differently.
    if (!token_name(name)) {
      error = "invalid header";
      return false;
    }
    if (iequals(name, "transfer-encoding")) {
      error = "chunked bodies unsupported";
      return false;
    }
    if (!iequals(name, "content-length")) return true;
    // Refused even when both values agree, so the first length never has to be weighed against
    // another.
    if (length) {
      error = "duplicate content length";
      return false;
    }
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    // Signs and inner blanks are excluded here, so the conversion below can fail only on size, as
    // 18446744073709551616 does, one more than uint64_t holds.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
      error = "invalid content length";
      return false;
    }
    uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || ptr != value.data() + value.size()) {
      error = "number too large to fit in target type";
      return false;
    }
    length = v;
    return true;
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  if (!length) return std::unexpected(std::string("content length required"));
  return *length;
}

std::string client_key(const std::optional<net::IpAddr>& peer, std::string_view header_text,
                       bool trust_loopback_proxy) {
  if (!peer) return "unknown";
  const std::string own = peer->to_string();
  const bool loopback = peer->v6 ? *peer == *net::IpAddr::parse_v6("::1") : peer->bytes[0] == 127;
  // The header counts only from a loopback peer with the option on; otherwise a client could
  // choose its own key and start a fresh count with each request.
  if (!trust_loopback_proxy || !loopback) return own;
  std::optional<std::string> forwarded;
  each_header_line(header_text, "\n", [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (!iequals(trim_ascii(line.substr(0, colon)), "x-forwarded-for")) return true;
    std::string_view value = line.substr(colon + 1);
    // A proxy appends the address it saw, so the last entry comes from the nearest one: "a, b"
    // gives b.
    const size_t comma = value.rfind(',');
    if (comma != std::string_view::npos) value = value.substr(comma + 1);
    // The prefix keeps forwarded keys apart from direct ones. The first such header decides; if
    // its entry is no address, the peer's own key is used.
    if (auto ip = net::IpAddr::parse(trim_ascii(value))) forwarded = "fwd:" + ip->to_string();
    return false;
  });
  return forwarded ? *forwarded : own;
}

// Matches the path exactly: "/peers/" is accepted, but "/status/" and "/status?x=1" have no route.
std::optional<std::string_view> get_route(std::string_view path) {
  if (path == "/" || path == "/status") return std::string_view("status");
  if (path == "/peers" || path == "/peers/") return std::string_view("peers");
  return std::nullopt;
}

bool post_allowed(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kAllowed = {"peers",     "status",      "banner",       "scan_feed",
                                                               "submit_tx", "get_headers", "get_utxo_root"};
  for (const auto m : kAllowed)
    if (m == method) return true;
  return false;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    default: return "Error";
  }
}

// `length` is the byte count of the body that follows. "Connection: close" fits the gateway's one
// request per connection.
std::string response_head(uint16_t status, size_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Headers: content-type\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Connection: close\r\n"
      "Cache-Control: no-store\r\n"
      "\r\n",
      status, reason_phrase(status), length);
}

std::string error_body(std::string_view text) {
  // Dumping escapes the text, and the replace handler substitutes invalid UTF-8 where the default
  // would throw.
  return nlohmann::json{{"error", std::string(text)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Route route_request(std::string_view header_text, std::string_view leftover) {
  const RequestLine line = request_line(header_text);
  Route r;
  if (line.method == "GET" || line.method == "OPTIONS") {
    if (!bodiless_framing_ok(header_text, leftover)) {
      r.status = 400;
      r.body = fixed_body(kInvalidFraming);
      return r;
    }
    // Answered for whatever path is named; browsers send this as the preflight of a cross-origin
    // POST.
    if (line.method == "OPTIONS") {
      r.status = 204;
      return r;
    }
    if (auto method = get_route(line.path)) {
      r.kind = Route::Kind::Get;
      r.method = std::string(*method);
      return r;
    }
    r.status = 405;
    r.body = fixed_body(kPostJsonRpc);
    return r;
  }
  if (line.method == "POST") {
    // The path of a POST is not looked at, since the method comes from the body.
    auto length = body_length(header_text);
    if (!length) {
      r.status = 400;
      r.body = fixed_body(kInvalidFraming);
      return r;
    }
    // Refuses on the declared length, before the gateway reads the remaining body.
    if (*length > kMaxBodyBytes) {
      r.status = 413;
      r.body = fixed_body(kBodyTooLarge);
      return r;
    }
    r.kind = Route::Kind::ReadBody;
    r.length = *length;
    return r;
  }
  r.status = 405;
  r.body = fixed_body(kPostJsonRpc);
  return r;
}

// Parses before checking the method, so malformed text gets 400 and a readable request for an
// unlisted method gets 403.
std::expected<rpc::RpcReq, PostAnswer> post_request(std::string_view body) {
  auto req = rpc::read_rpc_req(rpc::trim_unicode_space(body));
  if (!req) return std::unexpected(PostAnswer{400, error_body(fmt::format("bad json: {}", req.error().to_string()))});
  if (!post_allowed(req->method))
    return std::unexpected(
        PostAnswer{403, error_body(fmt::format("method '{}' is not available on the mobile API", req->method))});
  return std::move(*req);
}

}  // namespace quintaros::node::mobile
