// The evidence checker's readers of outside bytes: the receipt file and the block file.
// A record that reads must write back to text that reads to the same record; the
// depth-limited readers must agree with the plain reader except where they refuse a
// value nested too deep; and a text that reads as both a receipt and a block (both
// readers skip keys they do not know) is run through the checks against its own hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "receipt/bounded_json.h"
#include "receipt/evidence.h"
#include "types/json_writer.h"

using namespace quintaros;

namespace {

template <class T>
void check_against_plain_reader(types::ByteSpan in, const std::expected<T, types::JsonError>& limited) {
  const auto plain = types::from_json<T>(in);
  if (limited) {
    if (!plain || !(*plain == *limited)) std::abort();
  } else if (limited.error().message != "recursion limit exceeded") {
    if (plain || !(plain.error() == limited.error())) std::abort();
  } else if (!receipt::first_too_deep(in, receipt::kMaxJsonDepth)) {
    if (plain || !(plain.error() == limited.error())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const types::ByteSpan in(data, size);

  const auto r = receipt::read_receipt(in);
  check_against_plain_reader(in, r);
  if (r) {
    const auto again = receipt::read_receipt(types::as_bytes(r->to_json()));
    if (!again || !(*again == *r)) std::abort();
    if (auto checked = receipt::check_receipt(*r)) (void)receipt::verified_text(*r, *checked);
    else if (checked.error().message.empty()) std::abort();
  } else if (r.error().message.empty()) {
    std::abort();
  }

  const auto b = receipt::from_json_depth_limited<consensus::Block>(in);
  check_against_plain_reader(in, b);
  if (b) {
    for (const auto& text : {types::to_json_string(*b), types::to_json_pretty(*b)}) {
      const auto again = receipt::read_evidence_block(types::as_bytes(text));
      if (!again || !(*again == *b)) std::abort();
    }
  }

  if (r && b) {
    auto report = receipt::check_evidence(*r, *b, b->hash());
    if (report) (void)receipt::report_text(*report);
    else if (report.error().to_string().empty()) std::abort();
  }
  return 0;
}
