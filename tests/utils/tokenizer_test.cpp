// The tokenizer: loading versions 1 and 2, the fatal conditions of a malformed file with their
// exact messages, the soft failures (missing file, invalid id), release, and safe_printf.
#include "utils/tokenizer.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// Checks order only, not exact offsets, so padding may differ between platforms but moving a field
// stops the build.
static_assert(offsetof(Tokenizer, vocab_size) < offsetof(Tokenizer, token_table) &&
                  offsetof(Tokenizer, token_table) < offsetof(Tokenizer, init_ok) &&
                  offsetof(Tokenizer, init_ok) < offsetof(Tokenizer, eot_token),
              "the record's fields keep their order");

using Lines = std::vector<std::string>;

// The line of the tokenizer source that holds `needle`, which must occur exactly once.
int tokenizer_line(const std::string& needle) {
  // The fatal messages carry a source line number. Looking it up in the source keeps the expected
  // text right when lines above the statement move.
  std::ifstream in(CORVANE_TOP_DIR "/utils/tokenizer.cpp");
  std::string text;
  int line = 0, found = 0, matches = 0;
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.find(needle) != std::string::npos) {
      found = n;
      ++matches;
    }
  }
  // With no match or several, the result is -1, so the caller's expected message can't match by
  // luck. EXPECT is used because ASSERT can't return from a function that has a return value.
  line = matches == 1 ? found : -1;
  EXPECT_EQ(matches, 1) << needle;
  return line;
}

// Writes the low byte first whatever the host's byte order: 50257 is 0xC451 and becomes 51 C4 00
// 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A header of 256 slots with the first four given and the rest filled with noise.
std::string header(uint32_t magic, int32_t version, uint32_t vocab, uint32_t slot3) {
  // A negative version keeps its bit pattern through the cast, so -1 is stored as FF FF FF FF.
  // With the 252 noise slots the header is 1024 bytes long, and the noise shows up any use of a
  // slot past the fourth.
  std::string h = le32(magic) + le32(static_cast<uint32_t>(version)) + le32(vocab) + le32(slot3);
  for (uint32_t i = 4; i < 256; ++i) h += le32(0xA5A50000u + i);
  return h;
}

// One token record: the length byte, then the text.
std::string record(const std::string& text) {
  // One byte holds the length, so texts may have at most 255 bytes; 256 would wrap to 0. An empty
  // text gives a zero length byte, which the loader rejects.
  return std::string(1, static_cast<char>(static_cast<unsigned char>(text.size()))) + text;
}

// Records follow each other without separators, and a token's id is its position in the vector.
std::string records(const std::vector<std::string>& tokens) {
  std::string all;
  for (const std::string& t : tokens) all += record(t);
  return all;
}

class TokenizerFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "corvane-tokenizer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are written out
    // before a child opens the path. Binary mode and the string's own length keep zero bytes and
    // newlines as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// "" when equal, else the neighbourhood of the first difference: a full diff of two reports of
// 50257 lines would take far too much memory.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Starts 40 bytes before the difference, or at 0 near the beginning: a difference at byte 100
  // shows bytes 60 to 139. When one string is a prefix of the other, the difference is at the
  // shorter one's end, which substr still accepts as a start.
  const size_t from = at < 40 ? 0 : at - 40;
  return "at byte " + std::to_string(at) + ": got \"" + got.substr(from, 80) + "\", want \"" +
         want.substr(from, 80) + "\"";
}

// What a child reports about a loaded record: its fields and every id's string.
std::string describe_load(const std::string& path) {
  Tokenizer t;
  tokenizer_init(&t, path.c_str());
  std::ostringstream r;
  r << "init_ok " << t.init_ok << " vocab " << t.vocab_size << " eot " << t.eot_token << "\n";
  for (uint32_t id = 0; id < t.vocab_size; ++id) {
    const char* s = tokenizer_decode(&t, id);
    // The length in front keeps odd tokens readable, so a lone newline shows as 1 followed by that
    // newline. strlen stops at the first zero byte, so a token "ab", zero, "cd" reports as 2:ab.
    r << (s ? std::to_string(strlen(s)) + ":" + s : std::string("null")) << "\n";
  }
  // The vocabulary size is the first invalid id. This call prints a message, which the parent
  // expects as the child's only output.
  const char* beyond = tokenizer_decode(&t, t.vocab_size);
  r << "beyond " << (beyond ? "non-null" : "null") << "\n";
  tokenizer_free(&t);
  return r.str();
}

// The vocabulary size is not stored, because the test takes it from tokens.size(). For version 2,
// slot3 is the end-of-text id; version 1 ignores it.
struct LoadCase {
  const char* name;
  int32_t version;
  uint32_t slot3;
  std::vector<std::string> tokens;
  std::string trailing;  // bytes after the last record
  int eot;
};

// Each text names its own id, so a table shifted by even one entry shows up in the comparison.
std::vector<std::string> numbered_tokens(int n) {
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) tokens.push_back("t" + std::to_string(i));
  return tokens;
}

// Version 2 takes slot3 as it stands, with no check against the vocabulary: 1000 is kept with two
// tokens, and 0xFFFFFFFE reads as -2 in a signed int. Version 1 needs exactly 50257 tokens and
// fixes the id at 50256. The trailing bytes of one case begin with a plausible length byte, 5, so
// a loader that read past the declared count would take them for a record.
const LoadCase kLoadCases[] = {
    {"Version2", 2, 3, {"a", "bc", "\n", " the", "\xC3", "\xA9"}, "", 3},
    {"Version2EndOfTextBeyondVocabulary", 2, 1000, {"x", "y"}, "", 1000},
    {"Version2EndOfTextHighSlotIsNegative", 2, 0xFFFFFFFEu, {"x"}, "", -2},
    {"Version2EmptyVocabulary", 2, 0, {}, "", 0},
    {"Version2LongestToken", 2, 0, {std::string(255, 'w'), "z"}, "", 0},
    {"Version2TokenWithZeroByte", 2, 0, {std::string("ab\0cd", 5), std::string("\0q", 2)}, "", 0},
    {"Version2BytesAfterTheLastRecord", 2, 1, {"p", "q"}, "\x05trailing bytes are ignored", 1},
    {"Version1", 1, 7, numbered_tokens(50257), "", 50256},
    {"Version1IgnoresSlot3", 1, 0xFFFFFFFFu, numbered_tokens(50257), "tail", 50256},
};

class TokenizerLoad : public TokenizerFiles, public testing::WithParamInterface<LoadCase> {};

TEST_P(TokenizerLoad, ReadsEveryTokenAndTheEndOfTextId) {
  const LoadCase& c = GetParam();
  const uint32_t vocab = static_cast<uint32_t>(c.tokens.size());
  const std::string path = write(
      "tok.bin", header(20240328, c.version, vocab, c.slot3) + records(c.tokens) + c.trailing);
  std::string expected =
      "init_ok 1 vocab " + std::to_string(vocab) + " eot " + std::to_string(c.eot) + "\n";
  for (const std::string& t : c.tokens) {
    // Cuts the text where a C string would end. Without a zero byte, find gives npos and substr
    // keeps the whole token.
    const std::string before_zero = t.substr(0, t.find('\0'));
    expected += std::to_string(before_zero.size()) + ":" + before_zero + "\n";
  }
  expected += "beyond null\n";
  // The report is built in the child and compared here, so a fatal exit during loading fails this
  // case without ending the test program.
  const ChildRun run = run_for_result([&path] { return describe_load(path); });
  EXPECT_TRUE(run.returned) << run.err;
  EXPECT_EQ(first_difference(run.result, expected), "");
  // The only output: the invalid-id message of the decode one past the last id.
  EXPECT_EQ(run.out_writes,
            Lines({"Tokenizer - Invalid token id " + std::to_string(vocab) + "!\n"}));
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Tokenizer, TokenizerLoad, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TokenizerFiles, OutOfRangeIdsPrintTheirIdAndGiveNull) {
  const std::string path = write("tok.bin", header(20240328, 2, 3, 0) + records({"a", "b", "c"}));
  const ChildRun run = run_for_result([&path] {
    Tokenizer t;
    tokenizer_init(&t, path.c_str());
    std::string r;
    // Id 3 is the first one past the vocabulary. The last two have the top bit set: treated as
    // signed they would be negative and could pass a plain upper-bound check, and the messages
    // must print them as unsigned.
    for (uint32_t id : {3u, 4u, 0x80000000u, 0xFFFFFFFFu})
      r += tokenizer_decode(&t, id) ? "x" : "0";
    r += tokenizer_decode(&t, 2);  // the record is unchanged
    return r;
  });
  EXPECT_EQ(run.result, "0000c");
  EXPECT_EQ(run.out_writes,
            Lines({"Tokenizer - Invalid token id 3!\n", "Tokenizer - Invalid token id 4!\n",
                   "Tokenizer - Invalid token id 2147483648!\n",
                   "Tokenizer - Invalid token id 4294967295!\n"}));
  EXPECT_EQ(run.err, "");
}

// A record whose file did not open: three warning lines, init_ok 0, nothing else written, and
// decode and free are quiet no-ops.
TEST_F(TokenizerFiles, MissingFileWarnsAndLeavesTheRecordNotLoaded) {
  // A regular file used as a parent directory makes the second path fail to open for a different
  // reason than a name that is simply absent.
  write("plain", "not a directory");
  for (const std::string& path : {dir_ + "/absent.bin", dir_ + "/plain/tok.bin"}) {
    const ChildRun run = run_for_result([&path] {
      Tokenizer t;
      // The fields start with recognisable values, so the test can tell untouched from reset:
      // after the failed load only init_ok has changed, from 5 to 0.
      t.vocab_size = 77;
      t.token_table = reinterpret_cast<char**>(uintptr_t{0x1234});  // never to be touched
      t.init_ok = 5;
      t.eot_token = 99;
      tokenizer_init(&t, path.c_str());
      std::ostringstream r;
      r << t.init_ok << " " << t.vocab_size << " " << t.eot_token << " "
        << (t.token_table == reinterpret_cast<char**>(uintptr_t{0x1234}));
      // Id 0 is within the stale vocabulary of 77, so decode must look at init_ok before it
      // touches the bogus table pointer.
      r << " " << (tokenizer_decode(&t, 0) ? "x" : "null");
      // Id 1000 is beyond 77, yet no invalid-id message may appear, so the loaded check comes
      // before the range check too.
      r << " " << (tokenizer_decode(&t, 1000) ? "x" : "null");
      // A free that ignored init_ok would pass the bogus pointer to the allocator; the second call
      // shows that repeating it is harmless here as well.
      tokenizer_free(&t);
      tokenizer_free(&t);
      return r.str();
    });
    EXPECT_TRUE(run.returned) << path << " status " << run.status << " signal " << run.signal;
    EXPECT_EQ(run.result, "0 77 99 1 null null") << path;
    EXPECT_EQ(run.out,
              "---\nTokenizer - WARNING: Failed to open the tokenizer file " + path + "\n---\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(TokenizerFiles, FreeMarksTheRecordNotLoaded) {
  const std::string path = write("tok.bin", header(20240328, 2, 3, 1) + records({"a", "bb", "c"}));
  const ChildRun run = run_for_result([&path] {
    Tokenizer t;
    tokenizer_init(&t, path.c_str());
    // The std::string copies the text, so the report doesn't depend on the token's storage after
    // the release below.
    std::string r = tokenizer_decode(&t, 1);
    tokenizer_free(&t);
    r += " init_ok " + std::to_string(t.init_ok);
    r += tokenizer_decode(&t, 1) ? " decoded" : " null";
    // Id 7 was never valid for three tokens, but a released record answers null without the
    // invalid-id message; the empty output checked at the end depends on this.
    r += tokenizer_decode(&t, 7) ? " decoded" : " null";
    tokenizer_free(&t);  // a second free does nothing
    r += " init_ok " + std::to_string(t.init_ok);
    // The record loads again after a release.
    tokenizer_init(&t, path.c_str());
    r += std::string(" ") + tokenizer_decode(&t, 2);
    tokenizer_free(&t);
    return r;
  });
  EXPECT_TRUE(run.returned) << "status " << run.status << " signal " << run.signal << "\n"
                            << run.err;
  EXPECT_EQ(run.result, "bb init_ok 0 null null init_ok 0 c");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(TokenizerFiles, LoadClosesTheFile) {
  const std::string path = write("tok.bin", header(20240328, 2, 2, 0) + records({"a", "b"}));
  // Far more loads than the process may hold descriptors: a leaked stream would run out of them.
  const ChildRun run = run_for_result([&path] {
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    int loaded = 0;
    for (int i = 0; i < 500; ++i) {
      Tokenizer t;
      tokenizer_init(&t, path.c_str());
      // A successful load sets init_ok to 1, and a file that can't be opened leaves it 0, so the
      // sum counts the good loads. Freeing in each round keeps memory from being the limit that is
      // reached first.
      loaded += t.init_ok;
      tokenizer_free(&t);
    }
    return std::to_string(loaded);
  });
  EXPECT_EQ(run.result, "500");
  EXPECT_EQ(run.out, "");
}

// Fatal faults of a file: exact message on standard error, nothing on standard output, status 1.

enum class Fault { kCondition, kBadVersion, kShortRead, kAllocation };

// The fault decides how the other fields are read. The where text is searched for in the tokenizer
// source, except for a bad version, whose message names the file path instead of a line. The two
// counts matter only for short reads.
struct FatalLoadCase {
  const char* name;
  std::string bytes;
  Fault fault;
  const char* where;  // the source text of the failing statement, to find its line
  const char* what;   // the condition, or the version, or the allocation size
  size_t expected = 0, read = 0;
};

// The condition is quoted as it is spelled in the source, so rewording a check there, even its
// spacing, changes the message and the table below.
std::string condition_message(const std::string& condition, int line) {
  return "Tokenizer - Error: condition '" + condition +
         "' failed at utils/tokenizer:" + std::to_string(line) + " in tokenizer_init\n";
}

// Returns six separate strings because the test compares the list of writes, not joined text, so
// the split and the order count as well.
Lines eof_lines(int line, size_t expected, size_t read) {
  const std::string at = "utils/tokenizer:" + std::to_string(line);
  return {"Utils - Error: Unexpected end of file at " + at + "\n",
          "Utils - Error details:\n",
          "  File: utils/tokenizer\n",
          "  Line: " + std::to_string(line) + "\n",
          "  Expected elements: " + std::to_string(expected) + "\n",
          "  Read elements: " + std::to_string(read) + "\n"};
}

// Each text stops at the first argument's comma, which is enough to be unique and leaves the rest
// of the call free to change.
const char kHeaderRead[] = "FREAD_CHECK(header,";
const char kLengthRead[] = "FREAD_CHECK(&length,";
const char kTextRead[] = "FREAD_CHECK(token_bytes,";

// Short-read counts are whole elements: a header cut to 102 bytes holds 25 complete 4-byte slots,
// and the 2 bytes left over don't count. A length byte of 0xFF must read as 255, not -1. The table
// size is 4294967295 * 8 = 34359738360 bytes, so the product must be computed in 64 bits. "\x05"
// and "ab" are separate literals because a hex escape would otherwise take in the letters a and b.
const FatalLoadCase kFatalLoadCases[] = {
    {"BadMagic", header(20240329, 2, 1, 0) + records({"a"}), Fault::kCondition,
     "TOKENIZER_REQUIRE(header[0] == 20240328);", "header[0] == 20240328"},
    {"MagicOfAnotherFile", header(20240326, 1, 50257, 0), Fault::kCondition,
     "TOKENIZER_REQUIRE(header[0] == 20240328);", "header[0] == 20240328"},
    {"Version1WrongVocabulary", header(20240328, 1, 50256, 0) + records(numbered_tokens(50256)),
     Fault::kCondition, "TOKENIZER_REQUIRE(tokenizer->vocab_size == 50257);",
     "tokenizer->vocab_size == 50257"},
    {"ZeroLengthByte", header(20240328, 2, 3, 0) + record("a") + std::string(1, '\0') + "bc",
     Fault::kCondition, "TOKENIZER_REQUIRE(length > 0);", "length > 0"},
    {"Version0", header(20240328, 0, 1, 0) + records({"a"}), Fault::kBadVersion, "", "0"},
    {"Version3", header(20240328, 3, 1, 0) + records({"a"}), Fault::kBadVersion, "", "3"},
    {"VersionNegative", header(20240328, -1, 1, 0) + records({"a"}), Fault::kBadVersion, "", "-1"},
    {"EmptyFile", "", Fault::kShortRead, kHeaderRead, "", 256, 0},
    {"ShortHeader", header(20240328, 2, 1, 0).substr(0, 102), Fault::kShortRead, kHeaderRead, "",
     256, 25},
    {"EndsBeforeALengthByte", header(20240328, 2, 3, 0) + records({"a", "bc"}), Fault::kShortRead,
     kLengthRead, "", 1, 0},
    {"EndsInsideATokenText",
     header(20240328, 2, 2, 0) + record("a") +
         "\x05"
         "ab",
     Fault::kShortRead, kTextRead, "", 5, 2},
    {"EndsRightAfterALengthByte", header(20240328, 2, 1, 0) + "\xFF", Fault::kShortRead, kTextRead,
     "", 255, 0},
    // The table of 2^32 - 1 pointers cannot be had under the child's address-space limit.
    {"TableTooLarge", header(20240328, 2, 0xFFFFFFFFu, 0), Fault::kAllocation,
     "MALLOC_CHECK(tokenizer->vocab_size * sizeof(char*))", "34359738360"},
};

class TokenizerFatal : public TokenizerFiles, public testing::WithParamInterface<FatalLoadCase> {};

TEST_P(TokenizerFatal, EndsTheProcessWithTheExactMessage) {
  const FatalLoadCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory does not fit under an address-space limit.
  if (c.fault == Fault::kAllocation)
    GTEST_SKIP() << "AddressSanitizer cannot run under the address-space limit this case needs";
#endif
  const std::string path = write("tok.bin", c.bytes);
  Lines expected;
  // Builds the expected writes in the parent, before the child starts, because the text depends on
  // the temporary path and on the line found in the source.
  switch (c.fault) {
    case Fault::kCondition:
      expected = {condition_message(c.what, tokenizer_line(c.where))};
      break;
    case Fault::kBadVersion:
      expected = {"Tokenizer model file " + path + " has bad version: " + c.what + "\n"};
      break;
    case Fault::kShortRead:
      expected = eof_lines(tokenizer_line(c.where), c.expected, c.read);
      break;
    case Fault::kAllocation: {
      const int line = tokenizer_line(c.where);
      expected = {
          "Utils - Error: Memory allocation failed at utils/tokenizer:" + std::to_string(line) +
              "\n",
          "Error details:\n", "  File: utils/tokenizer\n", "  Line: " + std::to_string(line) + "\n",
          std::string("  Size: ") + c.what + " bytes\n"};
      break;
    }
  }
  const ChildRun run = run_in_child([&path] {
#if !defined(__SANITIZE_ADDRESS__)
    // 16 GiB is 17179869184 bytes, well below the table's 34359738360, so malloc must fail even on
    // a system that would otherwise promise more memory than it has.
    const rlimit limit{rlim_t{16} << 30, rlim_t{16} << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    Tokenizer t;
    tokenizer_init(&t, path.c_str());
  });
  EXPECT_FALSE(run.returned);
  EXPECT_TRUE(run.exited) << "signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  // Comparing the writes one by one also catches extra lines or a message sent in different
  // pieces.
  EXPECT_EQ(run.err_writes, expected);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Tokenizer, TokenizerFatal, testing::ValuesIn(kFatalLoadCases),
                         [](const testing::TestParamInfo<FatalLoadCase>& info) {
                           return std::string(info.param.name);
                         });

// safe_printf: a lone byte prints only when printable or white space; longer strings print whole.

struct PrintCase {
  const char* name;
  const char* text;
  std::string printed;
};

// The filter applies to one-byte strings only: 0xC3 alone prints nothing, but with 0xA9 after it
// the pair goes out whole, and so do two control bytes. The "\xC3" and "a" literals are kept apart
// so that the escape doesn't absorb the letter.
const PrintCase kPrintCases[] = {
    {"Null", nullptr, ""},
    {"Empty", "", ""},
    {"LoneLetter", "a", "a"},
    {"LoneNewline", "\n", "\n"},
    {"LoneBlank", " ", " "},
    {"LoneTilde", "~", "~"},
    {"LoneControlByte", "\x01", ""},
    {"LoneDelete", "\x7f", ""},
    {"LoneLeadByte", "\xC3", ""},
    {"LoneContinuationByte", "\xA9", ""},
    {"TwoByteCharacter", "\xC3\xA9", "\xC3\xA9"},
    {"TwoControlBytes", "\x01\x02", "\x01\x02"},
    {"LeadByteAndLetter",
     "\xC3"
     "a",
     "\xC3"
     "a"},
    {"Word", " hello", " hello"},
};

class SafePrintf : public testing::TestWithParam<PrintCase> {};

TEST_P(SafePrintf, PrintsExactlyTheExpectedBytes) {
  const PrintCase& c = GetParam();
  // Capturing by reference is enough, because the parameter outlives the child run that uses it.
  const ChildRun run = run_in_child([&c] { safe_printf(c.text); });
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.out, c.printed);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Tokenizer, SafePrintf, testing::ValuesIn(kPrintCases),
                         [](const testing::TestParamInfo<PrintCase>& info) {
                           return std::string(info.param.name);
                         });

// Covers each nonzero byte value, where the table above only samples them. The bytes expected to
// print are 0x09 to 0x0D and 0x20 to 0x7E, 5 + 95 = 100 in all.
TEST(SafePrintfBytes, EveryLoneByteByItsClass) {
  std::string expected;
  // Starts at 1 because a zero byte would make the string empty, a case the table already has.
  for (int b = 1; b < 256; ++b) {
    if ((b >= 0x09 && b <= 0x0D) || (b >= 0x20 && b <= 0x7E)) expected += static_cast<char>(b);
  }
  // One child makes all 255 calls, so the output must be the accepted bytes in ascending order,
  // the same order in which expected was built.
  const ChildRun run = run_in_child([] {
    for (int b = 1; b < 256; ++b) {
      // The explicit terminator makes each byte a string of length one; the cast turns values
      // above 127 negative where char is signed, so those bytes are covered as well.
      const char lone[2] = {static_cast<char>(b), '\0'};
      safe_printf(lone);
    }
  });
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

}  // namespace
