// Both printable-run scans, the distinct-string set, classification and the file entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "string_extractor/string_extractor.h"
#include "test_files.h"

namespace vandrel {
namespace {

using testing_support::TempFile;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// The string_view overload copies every byte, embedded NULs included, so a view built with an
// explicit length such as ("abc\0", 4) keeps its trailing zero.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each input byte becomes a two-byte little-endian code unit with a zero high byte, so "Hi" gives
// 'H', 0, 'i', 0; the tests only pass ASCII text.
Bytes utf16le(std::string_view text) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Space (0x20) through tilde (0x7E) count; tab, DEL 0x7F and every byte from 0x80 up end a run.
bool printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// The scans written out byte by byte, as plainly as possible, to check the block scans against.
Strings reference_ascii(const Bytes& data) {
  Strings out;
  std::string run;
  for (std::uint8_t b : data) {
    if (printable(b)) {
      run.push_back(static_cast<char>(b));
    } else {
      // Any non-printable byte closes the run, which is kept only at MIN_STRING_LENGTH or more;
      // the cases below expect "abc" dropped and "abcd" kept.
      if (run.size() >= MIN_STRING_LENGTH) out.push_back(run);
      run.clear();
    }
  }
  // A run still open when the data ends is flushed here; without it RunToTheLastByte would lose
  // "wxyz".
  if (run.size() >= MIN_STRING_LENGTH) out.push_back(run);
  return out;
}

Strings reference_utf16le(const Bytes& data) {
  Strings out;
  std::string run;
  // Stopping one byte short keeps data[i + 1] in range, and the empty check avoids size() - 1
  // wrapping to a huge value.
  const std::size_t last = data.empty() ? 0 : data.size() - 1;
  std::size_t i = 0;
  while (i < last) {
    // A code unit counts only when its low byte is printable and its high byte is zero.
    if (printable(data[i]) && data[i + 1] == 0) {
      run.push_back(static_cast<char>(data[i]));
      i += 2;
    } else {
      if (run.size() >= MIN_STRING_LENGTH) out.push_back(run);
      run.clear();
      // A mismatch advances one byte, not two, so runs at odd offsets are found: with "x" before
      // UTF-16 "Data", i = 0 fails on ('x', 'D') and i = 1 starts the run.
      i += 1;
    }
  }
  // A final unpaired byte is never read, so 'T',0,'e',0,'s',0,'t' yields only "Tes", which is too
  // short.
  if (run.size() >= MIN_STRING_LENGTH) out.push_back(run);
  return out;
}

// The size check fails the test if for_each visits a string twice or the count disagrees with the
// strings walked.
std::set<std::string> as_set(const UniqueStrings& unique) {
  std::set<std::string> strings;
  unique.for_each([&](std::string_view text) { strings.emplace(text); });
  EXPECT_EQ(strings.size(), unique.size());
  return strings;
}

// The expected runs of each scan are listed in the order they occur; the name labels the generated
// test.
struct ScanCase {
  const char* name;
  Bytes data;
  Strings ascii;
  Strings utf16le;
};

// gtest calls this to print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, FindsTheExpectedRuns) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(extract_ascii_strings(c.data), c.ascii);
  EXPECT_EQ(extract_utf16le_strings(c.data), c.utf16le);
  // The distinct set is the union of both scans, so "ABCD", found three times in
  // BothEncodingsDuplicatesKept, is expected once.
  std::set<std::string> expected(c.ascii.begin(), c.ascii.end());
  expected.insert(c.utf16le.begin(), c.utf16le.end());
  EXPECT_EQ(as_set(collect_unique_strings(c.data)), expected);
}

// 0x01 is neither printable nor zero, so filler never extends an ASCII run or completes a UTF-16
// code unit.
Bytes filler(std::size_t count) { return Bytes(count, 0x01); }

const std::string LONG_RUN(100000, 'q');

// Several cases place runs against 64-byte blocks: "abcdef" spans offsets 62 to 67, "Wide text"
// starts at odd offset 59 and crosses 64, and the whole-block cases leave a run open at the buffer
// end.
INSTANTIATE_TEST_SUITE_P(
    Runs, ScanTest,
    testing::ValuesIn(std::vector<ScanCase>{
        {"Empty", {}, {}, {}},
        {"SinglePrintableByte", bytes_of("A"), {}, {}},
        {"ThreeThenNul", bytes_of(std::string_view("abc\0", 4)), {}, {}},
        {"FourThenNul", bytes_of(std::string_view("abcd\0", 5)), {"abcd"}, {}},
        {"RunToTheLastByte", concat({filler(3), bytes_of("wxyz")}), {"wxyz"}, {}},
        {"TabSplitsRuns", bytes_of("abc\tdef"), {}, {}},
        {"DelAndHighBytesSplitRuns", bytes_of("abc\x7F" "def\x80" "ghij\xFF"), {"ghij"}, {}},
        {"SpaceAndTildeArePrintable", bytes_of(" ~ ~"), {" ~ ~"}, {}},
        {"CafeInUtf8", bytes_of("caf\xC3\xA9"), {}, {}},
        {"HelloInUtf16", utf16le("Hello"), {}, {"Hello"}},
        {"TestFillsTheFile", utf16le("Test"), {}, {"Test"}},
        {"TestLosesItsLastCharacter", Bytes{'T', 0, 'e', 0, 's', 0, 't'}, {}, {}},
        {"StrayByteBeforeUtf16", concat({bytes_of("x"), utf16le("Data")}), {}, {"Data"}},
        {"StrayByteBetweenUtf16Runs", concat({utf16le("One!"), Bytes{0xFF}, utf16le("Two!")}),
         {}, {"One!", "Two!"}},
        {"NonAsciiCodeUnitEndsRun",
         concat({utf16le("Hell"), Bytes{0xE9, 0x00}, utf16le("World")}), {}, {"Hell", "World"}},
        {"NulCodeUnitEndsRun", concat({utf16le("Abcd"), Bytes{0, 0}, utf16le("Efg")}), {},
         {"Abcd"}},
        {"HighByteCodeUnitEndsRun", concat({utf16le("Abcd"), Bytes{'e', 0x01}, utf16le("Fghi")}),
         {}, {"Abcd", "Fghi"}},
        {"BothEncodingsDuplicatesKept",
         concat({bytes_of("ABCD\n"), utf16le("ABCD"), bytes_of("\nABCD")}), {"ABCD", "ABCD"},
         {"ABCD"}},
        {"RunAcrossBlockBoundary", concat({filler(62), bytes_of("abcdef"), filler(20)}),
         {"abcdef"}, {}},
        {"RunStartingAtWindowEnd", concat({filler(79), bytes_of("abcd"), filler(1)}), {"abcd"},
         {}},
        {"Utf16AcrossBlockBoundary", concat({filler(59), utf16le("Wide text"), filler(70)}), {},
         {"Wide text"}},
        {"Utf16EndingOnTheBufferEnd", concat({filler(70), utf16le("Wide")}), {}, {"Wide"}},
        {"LongRun", concat({filler(5), bytes_of(LONG_RUN), filler(5)}), {LONG_RUN}, {}},
        // Runs still open at the end of a buffer of whole 64-byte blocks.
        {"RunFillingWholeBlocks", bytes_of(std::string(128, 'r')), {std::string(128, 'r')}, {}},
        {"Utf16FillingWholeBlocks", utf16le(std::string(64, 'w')), {}, {std::string(64, 'w')}},
        {"OddUtf16AtTheEndOfWholeBlocks", concat({filler(1), utf16le(std::string(63, 'o')), filler(1)}),
         {}, {std::string(63, 'o')}},
    }),
    [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// Random buffers drawn from bytes that make runs start, end and straddle blocks in every way,
// against the byte-by-byte scans.
TEST(Scan, MatchesTheByteByByteScansOnRandomBuffers) {
  // A fixed seed makes every round reproducible; the round number in each message identifies the
  // failing buffer.
  std::mt19937 rng(20240611);
  // Zero appears three times so that UTF-16 pairs are common; 0x1F and 0x7F sit just outside the
  // printable range on either side, and 0x01 and 0xE9 are further non-printable bytes.
  const std::uint8_t alphabet[] = {'a', 'B', ' ', '~', 0x00, 0x00, 0x00, 0x01, 0x7F, 0xE9, 0x1F};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  // Lengths from 0 to 300 cover empty buffers and several whole 64-byte blocks.
  std::uniform_int_distribution<std::size_t> length(0, 300);
  std::uniform_int_distribution<int> mode(0, 3);
  for (int round = 0; round < 20000; ++round) {
    Bytes data(length(rng));
    // Mostly printable or mostly UTF-16LE text with noise, so that long runs are common.
    const int m = mode(rng);
    for (std::size_t k = 0; k < data.size(); ++k) {
      std::uint8_t b = alphabet[pick(rng)];
      // In mode 1, seven of eight bytes become 'a' to 'c', giving long ASCII runs; mode 0 draws
      // from the alphabet alone.
      if (m == 1 && rng() % 8 != 0) b = 'a' + rng() % 3;
      // Mode 2 puts letters at even offsets and zeros at odd ones, making UTF-16 runs aligned to
      // even offsets.
      if (m == 2 && rng() % 8 != 0) b = (k % 2 == 0) ? 'a' + rng() % 3 : 0;
      // Mode 3 shifts the same pattern by one, so UTF-16 runs start at odd offsets.
      if (m == 3 && rng() % 8 != 0) b = (k % 2 == 1) ? 'a' + rng() % 3 : 0;
      data[k] = b;
    }
    const Strings ascii = reference_ascii(data);
    const Strings wide = reference_utf16le(data);
    ASSERT_EQ(extract_ascii_strings(data), ascii) << "round " << round;
    ASSERT_EQ(extract_utf16le_strings(data), wide) << "round " << round;
    std::set<std::string> expected(ascii.begin(), ascii.end());
    expected.insert(wide.begin(), wide.end());
    ASSERT_EQ(as_set(collect_unique_strings(data)), expected) << "round " << round;
  }
}

// Lengths on both sides of every LEB128 length-byte boundary, an empty string, and enough
// strings to fill several blocks: each comes back whole, in the order it was added.
TEST(StringArena, ReadsBackEveryRecordInOrder) {
  // 127 and 128 sit on either side of the first LEB128 length-byte boundary, 16383 and 16384 on
  // either side of the second; the 1 << 20 record is far larger than the others.
  std::vector<std::string> added = {"", "abcd", std::string(127, 'a'), std::string(128, 'b'),
                                    std::string(16383, 'c'), std::string(16384, 'd'),
                                    std::string(std::size_t{1} << 20, 'e')};
  for (int k = 0; k < 200000; ++k) added.push_back(std::to_string(k));
  added.push_back(std::string(300, 'f'));
  StringArena arena;
  for (const std::string& text : added) {
    const char* record = arena.add(text);
    // Each record is read back through text_of right after add; the walk below checks all of them
    // again once every later add has been made.
    ASSERT_EQ(StringArena::text_of(record), text);
  }
  std::vector<std::string> walked;
  arena.for_each([&](std::string_view text) { walked.emplace_back(text); });
  // The walk must return the empty string first and every later record in insertion order.
  EXPECT_EQ(walked, added);

  // After the move the new arena must still reach every record; the moved-from arena is not used
  // again.
  StringArena moved = std::move(arena);
  std::size_t count = 0;
  moved.for_each([&](std::string_view) { ++count; });
  EXPECT_EQ(count, added.size());
}

TEST(CollectUniqueStrings, CountsEachDistinctStringOnce) {
  Bytes data;
  // Five ASCII copies of "payload" are followed by two UTF-16 copies, yet the set must hold it
  // once; "ABCD" and "abcd" both stay, so comparison keeps case.
  for (int k = 0; k < 5; ++k) data = concat({data, bytes_of("payload\n")});
  data = concat({data, utf16le("payload"), Bytes{1}, utf16le("payload"), bytes_of("\nABCD\nabcd")});
  EXPECT_EQ(as_set(collect_unique_strings(data)),
            (std::set<std::string>{"payload", "ABCD", "abcd"}));
}

TEST(SeededStringHash, KeyDecidesTheHash) {
  const std::string_view text = "http://example.org/";
  // The same two key values give the same hash, and changing the second one changes the hash of
  // this text.
  EXPECT_EQ(SeededStringHash(1, 2)(text), SeededStringHash(1, 2)(text));
  EXPECT_NE(SeededStringHash(1, 2)(text), SeededStringHash(1, 3)(text));
  // Two sets draw two keys.
  EXPECT_NE(SeededStringHash()(text), SeededStringHash()(text));
}

// Bit flags let a case expect several lists at once, for example URL | PATH = 9; ENCODED is
// matched against a counter, not a list.
enum Category : unsigned {
  URL = 1,
  IP = 2,
  REGISTRY = 4,
  PATH = 8,
  SUSPICIOUS = 16,
  ENCODED = 32,
};

struct ClassifyCase {
  std::string text;
  unsigned categories;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

bool listed(const std::vector<std::string>& list, const std::string& text) {
  // Exactly one occurrence is required, so the text appearing twice in one list also fails.
  return std::count(list.begin(), list.end(), text) == 1;
}

TEST_P(ClassifyTest, SortsIntoTheExpectedLists) {
  const ClassifyCase& c = GetParam();
  UniqueStrings unique;
  unique.insert(c.text);
  // With a single string in the set, encoded_strings == 1 means that string was counted as
  // encoded.
  const StringAnalysisResult report = classify_strings(unique);
  unsigned found = 0;
  if (listed(report.urls, c.text)) found |= URL;
  if (listed(report.ips, c.text)) found |= IP;
  if (listed(report.registry_keys, c.text)) found |= REGISTRY;
  if (listed(report.file_paths, c.text)) found |= PATH;
  if (listed(report.suspicious_strings, c.text)) found |= SUSPICIOUS;
  if (report.encoded_strings == 1) found |= ENCODED;
  EXPECT_EQ(found, c.categories);
  const std::size_t entries = report.urls.size() + report.ips.size() +
                              report.registry_keys.size() + report.file_paths.size() +
                              report.suspicious_strings.size();
  // Each flag except ENCODED must match one list entry: URL | PATH has a popcount of 2, so the
  // text may sit in urls and file_paths and nowhere else.
  EXPECT_EQ(entries, static_cast<std::size_t>(std::popcount(c.categories & ~ENCODED)));
  EXPECT_EQ(report.total_strings, 1u);
}

// Single-slash "http:/x.y" is no URL, leading zeros and plus signs are accepted in IP fields, and
// "SOFTWARE/Vendor" with a forward slash is not a registry key while mixed-case "Software\\" is.
INSTANTIATE_TEST_SUITE_P(
    Categories, ClassifyTest,
    testing::ValuesIn(std::vector<ClassifyCase>{
        {"see http://a.b/c", URL},
        {"HTTPS://EXAMPLE.ORG", URL},
        {"ftp://host/etc/passwd", URL | PATH},
        {"http:/x.y", 0},
        {"192.168.1.1", IP},
        {"01.002.0003.4", IP},
        {"+1.+2.+3.+4", IP},
        {"HKEY_LOCAL_MACHINE", REGISTRY},
        {"Key SOFTWARE\\Vendor", REGISTRY},
        {"\\Registry\\Machine", REGISTRY},
        {"SOFTWARE/Vendor", 0},
        {"HKLM\\Run", 0},
        {"D:\\data", PATH},
        {"C:\\Software\\Tools", PATH | REGISTRY},
        {"/usr/lib/x", PATH},
        {"/tmp/x.log", 0},
        {"..\\lib", 0},
        {"C:\\Windows\\System32", PATH | SUSPICIOUS},
        {"Administrator", SUSPICIOUS},
        {"Execute", SUSPICIOUS},
        {"rootkit", SUSPICIOUS},
        {"LVMe", SUSPICIOUS},
        {"cmd powershell eval exec shell", SUSPICIOUS},
        {"CreateRemoteThread", SUSPICIOUS},
        {"harmless words", 0},
        {"QUJDREVGR0hJSktMTU5PUA==", ENCODED},
        {"ABCDEFGHIJKLMNOPQRSTuvwx", ENCODED},
    }),
    [](const testing::TestParamInfo<ClassifyCase>& info) {
      // Names use the index because the case texts hold characters that gtest does not allow in
      // test names.
      return "Case" + std::to_string(info.index);
    });

// The plain reading of the rules: one substring search per marker, keywords in table order.
template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& markers) {
  // The text must contain at least one marker anywhere; the position and the number of matches do
  // not matter.
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

TEST(ClassifyStrings, MatchesPlainSubstringSearchesOnRandomStrings) {
  std::mt19937 rng(99);
  // Every URL, registry and path marker and every suspicious keyword can become a piece of a
  // random string.
  std::vector<std::string_view> pieces(URL_MARKERS.begin(), URL_MARKERS.end());
  pieces.insert(pieces.end(), REGISTRY_MARKERS.begin(), REGISTRY_MARKERS.end());
  pieces.insert(pieces.end(), PATH_MARKERS.begin(), PATH_MARKERS.end());
  pieces.insert(pieces.end(), SUSPICIOUS_KEYWORDS.begin(), SUSPICIOUS_KEYWORDS.end());
  const std::string noise = "aAcCdDeEhHkKmMpPrRsStTvVwW:/\\._0123456789+ ";
  UniqueStrings unique;
  for (int k = 0; k < 5000; ++k) {
    std::string text;
    // rng() % 6 gives 0 to 5, so each string has one to six parts.
    for (int part = static_cast<int>(rng() % 6); part >= 0; --part) {
      if (rng() % 3 == 0) {
        std::string piece(pieces[rng() % pieces.size()]);
        // Cut some pieces short and shout others, so near misses and capitals both occur.
        if (rng() % 3 == 0) piece.pop_back();
        if (rng() % 2 == 0) {
          for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        text += piece;
      } else {
        for (int n = static_cast<int>(rng() % 4); n >= 0; --n) text += noise[rng() % noise.size()];
      }
    }
    // Identical random strings collapse in the set, so each text is classified once.
    unique.insert(text);
  }
  Strings urls, registry_keys, file_paths, suspicious;
  unique.for_each([&](std::string_view view) {
    const std::string text(view);
    std::string lowered = text;
    // Lowering before the search makes matching case-insensitive, so a shouted piece must still be
    // listed.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (contains_any(lowered, URL_MARKERS)) urls.push_back(text);
    if (contains_any(lowered, REGISTRY_MARKERS)) registry_keys.push_back(text);
    if (contains_any(lowered, PATH_MARKERS)) file_paths.push_back(text);
    // The break lists a string once even when several keywords match.
    for (std::string_view keyword : SUSPICIOUS_KEYWORDS) {
      if (lowered.find(keyword) != std::string::npos) {
        suspicious.push_back(text);
        break;
      }
    }
  });
  StringAnalysisResult report = classify_strings(unique);
  // Both walk the same set, so the orders agree too.
  EXPECT_EQ(report.urls, urls);
  EXPECT_EQ(report.registry_keys, registry_keys);
  EXPECT_EQ(report.file_paths, file_paths);
  EXPECT_EQ(report.suspicious_strings, suspicious);
  // A nonzero product shows each list got at least one entry, so the comparisons are not trivially
  // equal; the next check shows not every string was flagged suspicious.
  EXPECT_GT(urls.size() * registry_keys.size() * file_paths.size() * suspicious.size(), 0u);
  EXPECT_LT(suspicious.size(), unique.size());
}

TEST(ClassifyStrings, EmptySetGivesAnEmptyReport) {
  // An empty set must give empty lists and zero counts, not a failure.
  const StringAnalysisResult report = classify_strings(UniqueStrings{});
  EXPECT_TRUE(report.urls.empty() && report.ips.empty() && report.registry_keys.empty() &&
              report.file_paths.empty() && report.suspicious_strings.empty());
  EXPECT_EQ(report.encoded_strings, 0u);
  EXPECT_EQ(report.total_strings, 0u);
}

TEST(IsIpv4Address, FieldRules) {
  // Each of the four fields may carry leading zeros or one leading plus, with a value from 0 to
  // 255.
  for (std::string_view text : {"0.0.0.0", "255.255.255.255", "1.2.3.4", "007.0000255.1.1",
                                "+0.+255.1.1"}) {
    EXPECT_TRUE(is_ipv4_address(text)) << text;
  }
  // Rejected inputs include a field above 255, three or five fields, empty fields, a sign other
  // than a single plus, hex, surrounding text or spaces, and a field too long for any integer.
  for (std::string_view text :
       {"", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4.", ".1.2.3.4", "-1.2.3.4",
        " 1.2.3.4", "1.2.3.4:80", "1.2.3.4 ", "at 1.2.3.4 now", "+.1.2.3", "++1.2.3.4",
        "1.2.3.+-4", "1.2.3.0x1", "1.2.3.99999999999999999999", "a.b.c.d", "...."}) {
    EXPECT_FALSE(is_ipv4_address(text)) << text;
  }
}

// Only the space count changes the share of characters outside the alphabet; the total length sets
// the length rules.
std::string with_spaces(std::size_t letters, std::size_t spaces) {
  return std::string(letters, 'Q') + std::string(spaces, ' ');
}

TEST(LooksEncoded, ShareAndLengthBoundaries) {
  // Twenty Qs is a multiple of 4 with a share of 1.0; 16 is rejected below as too short.
  EXPECT_TRUE(looks_encoded(with_spaces(20, 0)));
  EXPECT_FALSE(looks_encoded(with_spaces(18, 2)));  // exactly 0.9
  // 19 of 20 is 0.95, above the 0.9 that is rejected, and 37 of 40 below is 0.925.
  EXPECT_TRUE(looks_encoded(with_spaces(19, 1)));
  EXPECT_TRUE(looks_encoded(with_spaces(22, 2)));
  EXPECT_FALSE(looks_encoded(with_spaces(36, 4)));  // exactly 0.9
  EXPECT_TRUE(looks_encoded(with_spaces(37, 3)));
  EXPECT_FALSE(looks_encoded(with_spaces(21, 0)));  // not a multiple of 4
  EXPECT_FALSE(looks_encoded(with_spaces(16, 0)));  // too short
  // '+', '/' and '=' count as alphabet characters.
  EXPECT_TRUE(looks_encoded("ab+/CD==09zZ09zZ09zZ"));
  EXPECT_FALSE(looks_encoded("ab-_CD==09zZ09zZ09zZ"));  // URL-safe letters are not in it
}

// The file holds two ASCII lines and a UTF-16 "cmd.exe", three distinct strings; the URL line is
// expected in both urls and suspicious_strings.
TEST(ExtractStrings, ReportsTheFileStrings) {
  TempFile file(concat({bytes_of("GET http://evil.example/payload\n1.2.3.4\n"), utf16le("cmd.exe")}));
  auto report_or_err = extract_strings(file.path());
  ASSERT_TRUE(report_or_err);
  const StringAnalysisResult& report = *report_or_err;
  EXPECT_EQ(report.urls, Strings{"GET http://evil.example/payload"});
  EXPECT_EQ(report.ips, Strings{"1.2.3.4"});
  EXPECT_EQ(report.total_strings, 3u);
  Strings suspicious = report.suspicious_strings;
  // Sorting removes any dependence on the order in which the set is walked.
  std::sort(suspicious.begin(), suspicious.end());
  EXPECT_EQ(suspicious, (Strings{"GET http://evil.example/payload", "cmd.exe"}));
}

TEST(ExtractStrings, ReadFailuresCarryTheSystemText) {
  TempFile file(std::string("text"));
  struct Case {
    std::string path;
    std::string suffix;
  };
  // A missing file, a directory and a path with an embedded NUL must each fail; only the message
  // ending is checked, and for the NUL path it includes the system text.
  for (const Case& c : {Case{file.dir() + "/missing", " (os error 2)"},
                        Case{file.dir(), " (os error 21)"},
                        Case{file.path() + std::string(1, '\0') + "x", "Invalid argument (os error 22)"}}) {
    auto report_or_err = extract_strings(c.path);
    // The result is false on an error, and error() then holds the message.
    ASSERT_FALSE(report_or_err);
    const std::string& message = report_or_err.error().message;
    EXPECT_TRUE(message.ends_with(c.suffix)) << message;
  }
}

}  // namespace
}  // namespace vandrel
