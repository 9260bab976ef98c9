/*
 * Turns a request line into an RpcRequest and a reply into its response line, and does the reverse
 * pair for clients. On the node's side the reader takes an object or an array, and both forms fill
 * members through one index-based step. The id travels from request to reply with its number text,
 * which the writer prefers over the parsed value.
 */
#include "rpc/envelope.h"

#include <fmt/format.h>

#include "net/rpc_client.h"
#include "types/json_reader.h"

namespace quintaros::rpc {

namespace {

constexpr std::string_view kName = "RpcReq";
constexpr size_t kFields = 4;

// The text reader with the request's own shape on top: its any-value member types are
// not records.
class RpcReqReader : public types::JsonTextReader {
 public:
  // The reader keeps only a view, so the caller's text must outlive it.
  explicit RpcReqReader(std::string_view text) : JsonTextReader(quintaros::types::as_bytes(text)), text_(text) {}

  bool read(RpcRequest& out) {
    const int c = ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c == '{') return read_object(out);
    if (c == '[') return read_array(out);
    return peek_invalid_type("struct ", kName);
  }

 private:
  // The index is both the position in the array form and the place in kKeys, so the two orders
  // must change together.
  bool field(size_t index, RpcRequest& out) {
    switch (index) {
      case 0: return read_string(out.method);
      case 1: return read_any_value(out.params);
      case 2: {
        // White space is skipped before the offset is taken, so the slice starts at the number's
        // first character. For 18446744073709551616, one past the 64-bit range, all 20 digits are
        // kept.
        const int c = ws();
        const uint64_t start = offset();
        if (!read_any_value(out.id.value)) return false;
        if (c == '-' || (c >= '0' && c <= '9')) out.id.number_text = std::string(text_.substr(start, offset() - start));
        return true;
      }
      default: return read_optional(out.auth);
    }
  }

  bool read_object(RpcRequest& out) {
    if (!enter()) return false;
    eat();
    static constexpr std::string_view kKeys[kFields] = {"method", "params", "id", "auth"};
    unsigned seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      const int r = map_next_key(first, key);
      if (r < 0) return finish_container(false);
      if (r == 0) break;
      // kFields doubles as the mark for an unknown key.
      size_t index = kFields;
      for (size_t i = 0; i < kFields; ++i)
        if (kKeys[i] == key) index = i;
      if (index == kFields) {
        if (!parse_object_colon() || !ignore_value()) return finish_container(false);
        continue;
      }
      // One bit per key: after "method" and "id" seen is 0b101, so a second "id" finds bit 2 set
      // and is refused.
      if ((seen >> index) & 1u) {
        custom(types::json_text::duplicate_field(key));
        return finish_container(false);
      }
      seen |= 1u << index;
      if (!parse_object_colon() || !field(index, out)) return finish_container(false);
    }
    // Bit 0 is "method", the only required key. The error is recorded here and failed() below
    // turns it into false.
    if (!(seen & 1u)) custom(types::json_text::missing_field("method"));
    leave();
    end_map();
    fix_position();
    return !failed();
  }

  // A short array leaves the later members at their defaults: ["status", {}, 7] stops at i = 3
  // with no auth. Only an empty one is an error here.
  bool read_array(RpcRequest& out) {
    if (!enter()) return false;
    eat();
    bool first = true;
    for (size_t i = 0; i < kFields; ++i) {
      const int r = seq_next(first);
      if (r < 0) return finish_container(false);
      if (r == 0) {
        if (i == 0) custom(types::json_text::invalid_length(0, fmt::format("struct {} with {} elements", kName, kFields)));
        break;
      }
      if (!field(i, out)) return finish_container(false);
    }
    leave();
    end_seq();
    fix_position();
    return !failed();
  }

  bool finish_container(bool ok) {
    leave();
    fix_position();
    return ok;
  }

  std::string_view text_;
};

}  // namespace

std::string RpcId::dump() const {
  if (!number_text.empty()) return number_text;
  return value.dump();
}

std::expected<RpcRequest, types::JsonError> read_rpc_req(std::string_view text) {
  RpcReqReader reader(text);
  RpcRequest req;
  // finish() must follow a successful read, since read() stops at the end of the value and does
  // not look at what comes after.
  if (reader.read(req) && reader.finish()) return req;
  return std::unexpected(reader.take_error());
}

namespace {

// Both texts are pasted in unescaped, so each must already be valid JSON.
std::string response(std::string_view result, std::string_view error, const RpcId& id) {
  const std::string id_text = id.dump();
  std::string out;
  // The fixed punctuation and keys take 26 bytes, so 30 avoids a regrowth.
  out.reserve(result.size() + error.size() + id_text.size() + 30);
  out += "{\"result\":";
  out += result;
  out += ",\"error\":";
  out += error;
  out += ",\"id\":";
  out += id_text;
  out += '}';
  return out;
}

}  // namespace

std::string write_rpc_res(const RpcReply& res) {
  // The error is plain text and is quoted and escaped by dump(); its temporary string lives until
  // response() has returned its own copy.
  return response(res.result ? std::string_view(*res.result) : "null",
                  res.error ? types::JsonAny(*res.error).dump() : "null", res.id);
}

std::string write_rpc_res_text(std::string_view result, const RpcId& id) { return response(result, "null", id); }

RpcReply err(std::string message, RpcId id) { return RpcReply{std::nullopt, std::move(message), std::move(id)}; }
RpcReply ok(std::string result, RpcId id) { return RpcReply{std::move(result), std::nullopt, std::move(id)}; }

std::string request_line(std::string_view method, const types::JsonAny& params, const types::Environment& env) {
  return net::rpc_request_line(method, params.dump(), env.text("QR_RPC_TOKEN").value_or(std::string()));
}

// Valid JSON that is not an object still succeeds, so callers must check the object flag.
std::expected<ReplyEnvelope, std::string> read_reply(std::string_view text) {
  auto value = types::JsonAny::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  ReplyEnvelope reply;
  reply.object = value->is_object();
  reply.result = value->find("result");
  reply.error = value->find("error");
  return reply;
}

}  // namespace quintaros::rpc
