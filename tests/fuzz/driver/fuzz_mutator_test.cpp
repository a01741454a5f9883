/*
 * Checks dictionary parsing and mutation in-process, and the driver's fault reports from outside.
 * The parser and mutator tests compare byte vectors built from text by one helper. The driver test
 * shares no state with them: it starts a separate program through the shell, since an abort or a
 * hang would take the test down too, then finds the saved input by reading the path out of the
 * captured stderr.
 */
#include "fuzz_mutator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(DictionaryLine, ReadsTheLibFuzzerForms) {
  struct Case {
    std::string_view line;
    std::string_view token;
  };
  // Raw strings keep the escapes undecoded, as a dictionary file holds them. The \x00 token needs
  // its explicit length 3, or the view would end at the leading zero byte.
  const Case cases[] = {
      {R"(kw="type")", "type"}, {R"("\"q\"")", "\"q\""},
      {R"("a\\b")", "a\\b"},    {R"("\x00\xff\x7E")", std::string_view("\x00\xff\x7e", 3)},
      {R"(nl="\n")", "\n"},     {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto token = parse_dictionary_line(c.line);
    ASSERT_TRUE(token) << c.line;
    EXPECT_EQ(*token, bytes(c.token)) << c.line;
  }
  // In turn: no quotes, one hex digit, non-hex digits, a closing quote used up by its escape, and
  // a lone quote that cannot both open and close.
  for (std::string_view bad : {"type", R"("\x4")", R"("\xzz")", R"("a\")", "\""})
    EXPECT_FALSE(parse_dictionary_line(bad)) << bad;
}

std::vector<Bytes> inputs(std::uint64_t seed, std::size_t max_len, int count) {
  Mutator mutator(seed, {bytes(R"({"type":"Connect","serial_number":"A1"})"), bytes("+1,42\n")},
                  {bytes("\"type\""), bytes("\x7e\x01")}, max_len);
  std::vector<Bytes> out;
  Bytes input;
  for (int i = 0; i < count; ++i) {
    mutator.next(input);
    out.push_back(input);
  }
  return out;
}

TEST(Mutator, OneSeedGivesOneSequenceWithinTheLengthBound) {
  const auto first = inputs(7, 64, 2000);
  EXPECT_EQ(first, inputs(7, 64, 2000));
  EXPECT_NE(first, inputs(8, 64, 2000));
  // The corpus entries are 39 and 6 bytes, so reaching 64 proves that inputs grow up to the bound.
  // Up to 99 of the 2000 may equal an entry, as stacked mutations can cancel out.
  std::size_t changed = 0, longest = 0;
  for (const auto& input : first) {
    EXPECT_LE(input.size(), 64u);
    longest = std::max(longest, input.size());
    changed +=
        input != bytes(R"({"type":"Connect","serial_number":"A1"})") && input != bytes("+1,42\n");
  }
  EXPECT_GT(changed, 1900u);
  EXPECT_EQ(longest, 64u);
}

// The self-test target run by the real driver: each fault leaves its input in a named file.
TEST(Driver, WritesTheInputOfEachFault) {
  const char* program = std::getenv("FUZZ_SELFTEST");
  ASSERT_NE(program, nullptr);
  const auto folder =
      std::filesystem::temp_directory_path() / ("fuzz_driver_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> kinds = {"abort", "hang", "clean"};
#if defined(__SANITIZE_ADDRESS__)
  kinds.push_back("heap");  // a read past the input is a fault only under the sanitizer
#endif
  for (const std::string& kind : kinds) {
    const auto input = folder / (kind + ".in");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // driver starts.
    std::ofstream(input) << kind << " input";
    const auto log = folder / (kind + ".log");
    const std::string command = std::string(program) +
                                " -timeout=1 -artifact_prefix=" + folder.string() + "/ " +
                                input.string() + " 2>" + log.string();
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (kind == "clean") {
      EXPECT_EQ(status, 0) << output;
      continue;
    }
    EXPECT_NE(status, 0) << kind;
    const auto at = output.find("fuzz: input written to ");
    ASSERT_NE(at, std::string::npos) << output;
    // 23 is the length of the marker text searched for above; the path runs from there to the
    // line's end.
    const std::string path = output.substr(at + 23, output.find('\n', at) - at - 23);
    std::ifstream written(path);
    std::string content;
    std::getline(written, content);
    EXPECT_EQ(content, kind + " input") << path;
    EXPECT_EQ(path.find(folder.string() + "/" + (kind == "hang" ? "timeout-" : "crash-")), 0u)
        << path;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace fuzz
