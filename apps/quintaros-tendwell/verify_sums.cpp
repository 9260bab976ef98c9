// verify: a SHA-256 checksum list against the files of a download directory. Read-only.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "quintaros-tendwell/commands.h"
#include "storage/data_dir.h"
#include "types/json_writer.h"
#include "types/utf8.h"

namespace quintaros::tendwell_app {

namespace {

namespace fs = std::filesystem;

struct Row {
  std::string file;
  enum class Verdict { Ok, Mismatch, Missing } verdict = Verdict::Ok;
  // Both digests are filled only for a Mismatch and stay empty for the other verdicts.
  std::string expected;
  std::string actual;
};

// A row as --json prints it: {"file": ..., "result": "Ok" | "Missing" | {"Mismatch": {...}}}.
struct OkResult : types::UnitVariant {};
struct MissingResult : types::UnitVariant {};
struct MismatchResult {
  std::string actual;
  std::string expected;
};

constexpr auto describe(std::type_identity<MismatchResult>) {
  return types::record<MismatchResult>("Mismatch", types::field("actual", &MismatchResult::actual),
                                       types::field("expected", &MismatchResult::expected));
}

using RowResult = std::variant<OkResult, MissingResult, MismatchResult>;
// These follow the order of RowResult's alternatives, not that of Row::Verdict, where Mismatch
// comes before Missing. A new alternative needs its name at the same position.
constexpr std::string_view kResultJson[] = {"Ok", "Missing", "Mismatch"};
constexpr types::EnumNames kResultNames{"Result", kResultJson, kResultJson};

}  // namespace
}  // namespace quintaros::tendwell_app

// The specialization has to stand in a namespace that encloses quintaros::types, so the tool's own
// namespaces are closed above and reopened below. It also has to come before the first use that
// would instantiate the codec for RowResult.
template <>
struct quintaros::types::Codec<quintaros::tendwell_app::RowResult>
    : quintaros::types::VariantCodec<quintaros::tendwell_app::RowResult, quintaros::tendwell_app::kResultNames> {};

namespace quintaros::tendwell_app {
namespace {

struct RowJson {
  std::string file;
  RowResult result;
};

constexpr auto describe(std::type_identity<RowJson>) {
  return types::record<RowJson>("Row", types::field("file", &RowJson::file), types::field("result", &RowJson::result));
}

RowJson row_json(const Row& r) {
  switch (r.verdict) {
    case Row::Verdict::Ok: return {r.file, OkResult{}};
    case Row::Verdict::Missing: return {r.file, MissingResult{}};
    case Row::Verdict::Mismatch: break;
  }
  // Mismatch is built after the switch so that each path returns a value. Both members are
  // strings, so swapping actual and expected here would still compile.
  return {r.file, MismatchResult{r.actual, r.expected}};
}

// True for an empty text as well; the caller checks the length of 64 itself. The cast matters
// because isxdigit is undefined for a negative char, which a non-ASCII byte can be.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Unicode white space as the list's trimming sees it: ASCII blanks and the common
// non-ASCII spaces (NBSP, U+1680, U+2000..U+200A, U+2028/9, U+202F, U+205F, U+3000, NEL).
size_t white_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut off by the
  // end of the text is not taken for white space. The return value is the width in bytes: 2 for
  // NBSP (c2 a0), 3 for U+3000 (e3 80 80).
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) return 3;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && white_at(s, 0) != 0) s.remove_prefix(white_at(s, 0));
  // From the end: find the last character that is not white.
  for (;;) {
    bool cut = false;
    // UTF-8 cannot simply be stepped backwards, so each width from 1 to 3 is tried, and a cut is
    // made only when a white character of exactly that width ends the text. Continuation bytes
    // never start a match, so the tail of another character is left whole.
    for (size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      if (white_at(s, s.size() - w) == w) {
        s.remove_suffix(w);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// The file's digest, or the errno of a failed open (Missing) / read (an error).
struct Digest {
  // While this is false the other members say nothing, and the caller records the file as Missing.
  bool opened = false;
  bool not_regular = false;
  int read_error = 0;
  // Also filled after a failed read, from the bytes read until then, so read_error has to be
  // looked at before this is compared.
  std::string hex;
};

Digest digest_file(const fs::path& p) {
  Digest d;
  // Without blocking: a pipe at the name would otherwise wait for a writer for ever.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return d;
  d.opened = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) d.read_error = EISDIR;  // as reading it would say
    else d.not_regular = true;
    ::close(fd);
    return d;
  }
  // From here the stream owns the descriptor and fclose closes both; only when fdopen fails is the
  // descriptor still ours to close.
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    d.read_error = errno;
    ::close(fd);
    return d;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(65'536);
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // A short read means the end or an error, and ferror tells which. A file of exactly 65,536
    // bytes fills the buffer once and ends on a second read of 0 bytes.
    if (n < buf.size()) {
      if (std::ferror(f)) d.read_error = errno != 0 ? errno : EIO;
      break;
    }
  }
  std::fclose(f);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  for (unsigned i = 0; i < len; ++i) d.hex += fmt::format("{:02x}", out[i]);
  return d;
}

}  // namespace

std::expected<int, Error> verify_command(const Verify& args, bool json) {
  const std::string list_name = storage::display_path(args.sums);
  std::string text;
  {
    auto read = read_regular_file(args.sums);
    if (!read) return std::unexpected(Error(read.error()).context(fmt::format("cannot read {}", list_name)));
    text = std::move(*read);
    if (!is_valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8").context(fmt::format("cannot read {}", list_name)));
  }
  // The list's own folder as written: "" for a bare name, "." when there is no parent at all.
  fs::path dir;
  // An explicit directory wins. Otherwise "dl/sums.txt" looks in "dl", and a bare "sums.txt" gives
  // an empty path, which makes the joined names relative to the working directory.
  if (args.dir) dir = *args.dir;
  else if (args.sums.empty() || args.sums == args.sums.root_path()) dir = ".";
  else dir = args.sums.parent_path();

  std::vector<Row> rows;
  size_t line_no = 0;
  size_t start = 0;
  // A last line without a newline is still read, and a final newline adds no empty line: for
  // "a\nb" start goes from 0 to 2 and then to 3, the size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = end == std::string::npos ? std::string_view(text).substr(start)
                                                     : std::string_view(text).substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // Counted before blank lines and comments are skipped, so the numbers in the errors are those
    // of the list as an editor shows it.
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    size_t split = 0;
    size_t width = 0;
    for (; split < line.size(); ++split)
      if ((width = white_at(line, split)) != 0) break;
    if (split == line.size()) return std::unexpected(Error(fmt::format("line {} is not '<hash>  <file>'", line_no)));
    const std::string_view hash = line.substr(0, split);
    // Trimming the rest takes up further blanks after the first separator, as in the usual
    // two-space form. The leading '*' is how sha256sum marks binary mode and is not part of the
    // name.
    std::string_view name = trim(line.substr(split + width));
    while (name.starts_with('*')) name.remove_prefix(1);
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. Either case is accepted here; the hash is
    // lowered before it is compared with the digest, which is printed in lower case.
    if (hash.size() != 64 || !is_hex(hash)) return std::unexpected(Error(fmt::format("line {} has no SHA-256 hash", line_no)));
    // The name is joined to dir below, so a separator or ".." could lead out of that directory.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name == "." || name == "..") {
      return std::unexpected(Error(fmt::format("line {} names '{}', which is not a plain file name", line_no, name)));
    }
    // This comes after the format checks, so a malformed line ends the run even when it concerns
    // another file, while the files not asked for are not opened or hashed.
    if (args.file && name != *args.file) continue;
    Row row;
    row.file = std::string(name);
    const auto digest = digest_file(dir / std::string(name));
    if (!digest.opened) {
      row.verdict = Row::Verdict::Missing;
    } else if (digest.not_regular) {
      // An error return inside this loop drops the rows gathered so far: results are printed only
      // once the whole list has been worked through.
      return std::unexpected(Error(fmt::format("{} is not a regular file; refusing to read it",
                                               storage::display_path(dir / std::string(name)))));
    } else if (digest.read_error != 0) {
      return std::unexpected(Error(std::error_code(digest.read_error, std::system_category()).message())
                                 .context(fmt::format("cannot read {}", storage::display_path(dir / std::string(name)))));
    } else if (digest.hex == lower(std::string(hash))) {
      row.verdict = Row::Verdict::Ok;
    } else {
      row.verdict = Row::Verdict::Mismatch;
      row.expected = lower(std::string(hash));
      row.actual = digest.hex;
    }
    rows.push_back(std::move(row));
  }
  if (args.file && rows.empty()) {
    return std::unexpected(Error(fmt::format("{} is not listed in {}", *args.file, list_name)));
  }

  bool any_ok = false;
  bool any_mismatch = false;
  if (json) {
    // The list was checked to be UTF-8, and every name is a whole piece of it.
    std::vector<RowJson> out;
    for (const auto& r : rows) out.push_back(row_json(r));
    fmt::print("{}\n", types::to_json_pretty(out));
  }
  // Runs for JSON too, because the exit status needs both flags; only the text lines are skipped.
  for (const auto& r : rows) {
    any_ok |= r.verdict == Row::Verdict::Ok;
    any_mismatch |= r.verdict == Row::Verdict::Mismatch;
    if (json) continue;
    switch (r.verdict) {
      case Row::Verdict::Ok: fmt::print("  OK        {}\n", r.file); break;
      case Row::Verdict::Mismatch: fmt::print("  MISMATCH  {}  \u2014 do not run this file\n", r.file); break;
      case Row::Verdict::Missing: fmt::print("  not here  {}\n", r.file); break;
    }
  }
  // One mismatch is enough for status 1. Missing files alone do not fail the run as long as one
  // file is Ok: Ok plus Missing gives 0, while a list with nothing but Missing rows, or with no
  // rows, gives 1.
  if (any_mismatch) return 1;
  if (!any_ok) {
    // Flushed first so that the rows come out ahead of the message on stderr when both go to the
    // same place.
    std::fflush(stdout);
    fmt::print(stderr, "none of the listed files are in {}\n", storage::display_path(dir));
    return 1;
  }
  return 0;
}

}  // namespace quintaros::tendwell_app
