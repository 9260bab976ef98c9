// The light-client gateway's request parsing on arbitrary bytes, as a connection hands
// them over: the header block, then the route (framing rules, body length) and, for a
// POST, the body. Checks what must hold whatever the bytes: the block never passes the
// limit, a routed answer carries a known status, a length to read is within the limit,
// and a rate key is one of its three forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/gateway/mobile_http.h"

namespace {

using namespace quintaros::node::mobile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto end = find_header_end(raw);
  if (!end || !*end) return 0;
  const size_t p = **end;
  if (p + 4 > kMaxHeaderBytes) std::abort();
  const std::string_view header = raw.substr(0, p);
  const std::string_view leftover = raw.substr(p + 4);

  const auto key = client_key(quintaros::net::IpAddr::v4_of(127, 0, 0, 1), header, true);
  if (key != "127.0.0.1" && !key.starts_with("fwd:")) std::abort();

  const Route r = route_request(header, leftover);
  switch (r.kind) {
    case Route::Kind::Answer:
      if (r.status != 204 && r.status != 400 && r.status != 405 && r.status != 413) std::abort();
      if (r.status == 204 && !r.body.empty()) std::abort();
      break;
    case Route::Kind::Get:
      if (r.method != "status" && r.method != "peers") std::abort();
      break;
    case Route::Kind::ReadBody: {
      if (r.length > kMaxBodyBytes) std::abort();
      const std::string_view body = leftover.substr(0, static_cast<size_t>(r.length));
      auto req = post_request(body);
      if (req && !post_allowed(req->method)) std::abort();
      if (!req && req.error().status != 400 && req.error().status != 403) std::abort();
      break;
    }
  }
  (void)response_head(r.status, r.body.size());
  return 0;
}
