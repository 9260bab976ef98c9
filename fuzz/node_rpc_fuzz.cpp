// The RPC request reader on arbitrary bytes, as a connection hands a line to it: lossy
// UTF-8, trimmed, then read. A request that reads must write back, in object and array
// form, to text that reads to the same request; the HTTP-line test must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/rpc/frame.h"
#include "node/rpc/records.h"
#include "types/json_string.h"
#include "types/json_value.h"

namespace {

using namespace quintaros::node::rpc;
namespace types = quintaros::types;

void require_same(const RpcReq& a, const RpcReq& b) {
  if (a.method != b.method || a.params != b.params || a.id.value != b.id.value || a.auth != b.auth) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)looks_like_http_request(raw);
  const std::string text = types::replace_invalid_utf8(raw);
  auto req = read_rpc_req(trim_unicode_space(text));
  if (!req) return 0;
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  nlohmann::json object = {
      {"method", req->method}, {"params", types::json_tree(req->params)}, {"id", types::json_tree(req->id.value)}};
  object["auth"] = req->auth ? nlohmann::json(*req->auth) : nlohmann::json(nullptr);
  nlohmann::json array = nlohmann::json::array({object["method"], object["params"], object["id"], object["auth"]});
  for (const auto& form : {object, array}) {
    auto again = read_rpc_req(form.dump(-1, ' ', false, replace));
    if (!again) std::abort();
    require_same(*req, *again);
  }
  // The response carries the id back unchanged.
  const std::string written = write_rpc_res(err("x", req->id));
  auto res = nlohmann::json::parse(written, nullptr, false);
  if (res.is_discarded() || res["id"] != types::json_tree(req->id.value)) std::abort();
  if (!written.ends_with(",\"id\":" + req->id.dump() + "}")) std::abort();
  return 0;
}
