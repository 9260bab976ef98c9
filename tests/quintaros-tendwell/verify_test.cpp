// verify against checksum lists: line forms, refusals with their line numbers, verdicts
// in text and JSON, and the exit status.
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quintaros-tendwell/tendwell_fixture.h"

namespace quintaros::tendwell_app::test {
namespace {

using quintaros::testing::write_file;

// SHA-256 of "abc" and of "hello\n", from the published test vectors and sha256sum.
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The trailing newline is part of the hashed bytes, so b.zip must hold exactly "hello\n" for this
// digest to match.
constexpr std::string_view kHello = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Every test starts with a.tar.gz, which matches kAbc, and b.zip, which matches kHello. A mismatch
// is made by listing a file under the wrong digest, not by changing the file.
class VerifyList : public ToolTest {
 public:
  void SetUp() override {
    write_file(work.path() / "a.tar.gz", "abc");
    write_file(work.path() / "b.zip", "hello\n");
  }
  // Each call overwrites the same SHA256SUMS file, so a returned path stands for the latest text
  // only. Run the tool before calling this again.
  fs::path list(const std::string& text) const {
    write_file(work.path() / "SHA256SUMS", text);
    return work.path() / "SHA256SUMS";
  }
};

// Status 0 needs at least one match and no mismatch. A missing file beside a match is tolerated,
// but a list that finds nothing gives 1, so an empty check cannot pass for a good one.
TEST_F(VerifyList, VerdictsAndStatus) {
  std::string upper(kAbc);
  // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string list;
    std::vector<std::string> extra;
    int status;
    std::string out;
    // May hold the placeholder {dir}, because the temporary directory is known only at run time.
    // These strings do not go through fmt::format, so the braces stay as written.
    std::string err;
  };
  // In the mismatch case b.zip is listed under kAbc while its bytes hash to kHello. The --file
  // case reuses that same list and still ends with 0, which shows that the bad b.zip line is left
  // out of the verdict.
  const std::vector<Case> cases = {
      {"CRLF, star marker, comments and blank lines",
       fmt::format("# release 1\r\n\r\n{}  a.tar.gz\r\n{} *b.zip\r\n", kAbc, kHello), {}, 0,
       "  OK        a.tar.gz\n  OK        b.zip\n", ""},
      {"upper-case digest, last line without LF", fmt::format("{}  a.tar.gz", upper), {}, 0, "  OK        a.tar.gz\n", ""},
      {"one match and one missing", fmt::format("{}  a.tar.gz\n{}  gone.dmg\n", kAbc, kHello), {}, 0,
       "  OK        a.tar.gz\n  not here  gone.dmg\n", ""},
      {"a mismatch", fmt::format("{}  a.tar.gz\n{}  b.zip\n", kAbc, kAbc), {}, 1,
       "  OK        a.tar.gz\n  MISMATCH  b.zip  \u2014 do not run this file\n", ""},
      {"only missing files", fmt::format("{}  gone.dmg\n", kAbc), {}, 1, "  not here  gone.dmg\n", "none of the listed files are in {dir}\n"},
      {"only comments", "# nothing\n", {}, 1, "", "none of the listed files are in {dir}\n"},
      {"--file picks one name", fmt::format("{}  a.tar.gz\n{}  b.zip\n", kAbc, kAbc), {"--file", "a.tar.gz"}, 0,
       "  OK        a.tar.gz\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"verify", "--sums", list(c.list).string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto o = tool(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    std::string err = c.err;
    // 5 is the length of "{dir}". One replacement is enough, as no expected text holds the
    // placeholder twice.
    if (auto at = err.find("{dir}"); at != std::string::npos) err.replace(at, 5, work.path().string());
    EXPECT_EQ(o.err, err);
  }
}

// The rows are compared as parsed values, so key order and spacing do not count there; the prefix
// check further down pins the layout. The digest listed as 64 'F' is expected back as 64 'f', so
// the report gives digests in lower case.
TEST_F(VerifyList, JsonRows) {
  const auto o = tool({"verify", "--json", "--sums",
                       list(fmt::format("{}  a.tar.gz\n{}  b.zip\n{}  gone\n", kAbc, std::string(64, 'F'), kAbc)).string()});
  EXPECT_EQ(o.status, 1);
  const auto rows = nlohmann::json::parse(o.out);
  // fmt::format reads a doubled brace as one literal brace, so {{ }} is JSON structure and a plain
  // {} takes a digest.
  EXPECT_EQ(rows, nlohmann::json::parse(fmt::format(
                      R"([{{"file":"a.tar.gz","result":"Ok"}},
                          {{"file":"b.zip","result":{{"Mismatch":{{"actual":"{}","expected":"{}"}}}}}},
                          {{"file":"gone","result":"Missing"}}])",
                      kHello, std::string(64, 'f'))));
  EXPECT_TRUE(o.out.starts_with("[\n  {\n    \"file\": \"a.tar.gz\",\n    \"result\": \"Ok\"\n  },")) << o.out;
  // With no entries the output is still a valid JSON array, and the status is 1 as in text mode.
  const auto empty = tool({"verify", "--json", "--sums", list("# none\n").string()});
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(empty.status, 1);
}

// Here the text is compared byte by byte: two-space indents, "actual" before "expected", and a
// final newline. "actual" is the digest of the bytes on disk, kHello, and "expected" is the one
// from the list.
TEST_F(VerifyList, JsonMismatchRowExactText) {
  const auto o = tool({"verify", "--json", "--sums", list(fmt::format("{}  b.zip\n", kAbc)).string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, fmt::format("[\n  {{\n    \"file\": \"b.zip\",\n    \"result\": {{\n      \"Mismatch\": {{\n        \"actual\": "
                               "\"{}\",\n        \"expected\": \"{}\"\n      }}\n    }}\n  }}\n]\n",
                               kHello, kAbc));
}

TEST_F(VerifyList, MalformedListsFailWholeWithTheLineNumber) {
  struct Case {
    std::string name;
    std::string list;
    std::string err;
  };
  // kAbc.substr(1) leaves 63 digits; adding a g brings the length back to 64, so that case fails
  // on the character and not on the length. In the last case both stars are stripped, which leaves
  // an empty name.
  const std::vector<Case> cases = {
      {"no white space", fmt::format("# c\n{}\n", kAbc), "error: line 2 is not '<hash>  <file>'\n"},
      {"63 digits", fmt::format("\n{}  a.tar.gz\n", kAbc.substr(1)), "error: line 2 has no SHA-256 hash\n"},
      {"a g", fmt::format("{}g  a.tar.gz\n", kAbc.substr(1)), "error: line 1 has no SHA-256 hash\n"},
      {"byte-order mark", fmt::format("\xef\xbb\xbf{}  a.tar.gz\n", kAbc), "error: line 1 has no SHA-256 hash\n"},
      {"a slash", fmt::format("{}  sub/a.tar.gz\n", kAbc), "error: line 1 names 'sub/a.tar.gz', which is not a plain file name\n"},
      {"dot dot", fmt::format("{}  a.tar.gz\n{}  ..\n", kAbc, kAbc), "error: line 2 names '..', which is not a plain file name\n"},
      {"a backslash", fmt::format("{}  ..\\x\n", kAbc), "error: line 1 names '..\\x', which is not a plain file name\n"},
      {"stars only", fmt::format("{} **\n", kAbc), "error: line 1 names '', which is not a plain file name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad line fails the list even when --file names a good one elsewhere.
    const auto o = tool({"verify", "--sums", list(c.list).string(), "--file", "a.tar.gz"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(VerifyList, ListAndDirectoryErrors) {
  const auto missing = tool({"verify", "--sums", (work.path() / "nope").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "error: cannot read " + (work.path() / "nope").string() + ": No such file or directory\n");

  // Asking for a name the list lacks is an error of its own, unlike a listed file that is absent,
  // which is reported as "not here".
  const auto unlisted = tool({"verify", "--sums", list(fmt::format("{}  a.tar.gz\n", kAbc)).string(), "--file", "x"});
  EXPECT_EQ(unlisted.err, "error: x is not listed in " + (work.path() / "SHA256SUMS").string() + "\n");

  // A bare list name looks in the working directory; a listed directory fails the read.
  fs::create_directory(work.path() / "adir");
  // Only the written file matters here, so the returned path is dropped; the next call names the
  // list relative to its working directory.
  list(fmt::format("{}  a.tar.gz\n{}  adir\n", kAbc, kAbc));
  const auto bare = tool({"verify", "--sums", "SHA256SUMS"}, work.path().string());
  EXPECT_EQ(bare.status, 2);
  // a.tar.gz is listed first and would match, yet nothing is printed: a read error on a later
  // entry suppresses the earlier verdicts.
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "error: cannot read adir: Is a directory\n");

  // A pipe, listed or as the list, is refused rather than waited on.
  ASSERT_EQ(::mkfifo((work.path() / "pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  const auto listed_pipe = tool({"verify", "--sums", list(fmt::format("{}  a.tar.gz\n{}  pipe\n", kAbc, kAbc)).string()});
  EXPECT_EQ(listed_pipe.status, 2);
  EXPECT_EQ(listed_pipe.err, "error: " + (work.path() / "pipe").string() + " is not a regular file; refusing to read it\n");
  const auto pipe_list = tool({"verify", "--sums", (work.path() / "pipe").string()});
  EXPECT_EQ(pipe_list.status, 2);
  EXPECT_EQ(pipe_list.err, "error: cannot read " + (work.path() / "pipe").string() + ": not a regular file\n");

  // The list lies beside a real a.tar.gz, but --dir points to the empty adir. "not here" therefore
  // proves that --dir replaces the list's own folder for the lookup.
  const auto other_dir = tool({"verify", "--sums", list(fmt::format("{}  a.tar.gz\n", kAbc)).string(), "--dir",
                               (work.path() / "adir").string()});
  EXPECT_EQ(other_dir.status, 1);
  EXPECT_EQ(other_dir.out, "  not here  a.tar.gz\n");
}

}  // namespace
}  // namespace quintaros::tendwell_app::test
