// Randomised hostile input for the command reader: mutated and truncated valid
// frames and garbage must give a command or one clean message, never a crash.
// Deterministic seed and a bounded number of rounds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/command.h"

namespace tavo::protocol {
namespace {

// Feeds text to Command::deserialize in three ways and checks the outcome each time. One shared
// table of valid frames supplies both the mutation bases and the accept-or-refuse test, so a frame
// added here must parse whole. Mutated and random text goes through expect_clean, which takes
// either outcome and checks its form, while the prefix test demands a definite one. Each random
// test owns its generator, so the tests do not depend on the order they run in.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> frames = {
      R"({"type":"CloseDevices"})",
      R"({"type":"Connect","serial_number":"A1"})",
      R"(["Connect","A1"])",
      R"({"serial_number":"x","type":"ConfigureDevice","sample_period_us":1000,"device_mode":null})",
      R"({"type":"StartSampling","sensors":[{"serial_number":"A","sample_period_us":100,)"
      R"("device_mode":[{"channel":1,"gain_id":"g","ac_coupling":"ac"}],"analog_out_channel":)"
      R"({"channel":1,"sampler_interval":1000,"samples":[-32768,0,32767],"gain_id":2,)"
      R"("samples_generation":7}},["B",200]]})",
      R"({"type":"Drivers","command":{"type":"DetectInstalled"}})",
      R"(["Drivers",[2]])",
      R"({"type":"AnalogOutSamples","serial_number":"s","channel":3,"samples":[1,-2,3],)"
      R"("samples_generation":4})",
      R"(["Stimulate","s",1,[5,6],7])",
      R"({"type":"SpecCalibrate","serial_number":"\u00e9\ud83d\ude00\n"})",
      R"({"type":"StopSampling","extra":[[[{"a":[true,false,null,1.5e3]}]]]})",
      R"(["AnalogOutSamples","a\nb\r\u001b",1,[2],3])",
  };
  return frames;
}

// Problems found while scanning carry a position that lies inside the text.
void expect_clean(const std::string& text) {
  const auto result = Command::deserialize(text);
  if (result) {
    std::string display, debug;
    result->fmt(display);
    result->fmt_debug(debug);
    EXPECT_FALSE(display.empty());
    // The corpus has a serial number with escaped \n and \r, so a display that printed the decoded
    // text raw would fail here.
    EXPECT_EQ(display.find_first_of("\r\n"), std::string::npos) << display;
    EXPECT_FALSE(debug.empty());
    return;
  }
  const CommandReadError& e = result.error();
  ASSERT_FALSE(e.message.empty());
  if (e.line != 0) {
    const std::string suffix =
        " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    // Must be fatal: with a shorter message the subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(e.message.size(), suffix.size());
    EXPECT_EQ(e.message.substr(e.message.size() - suffix.size()), suffix) << e.message;
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    EXPECT_LE(e.line, lines);
  }
}

std::string mutate(std::string text, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\",:0123456789-+.eE \n\tnulltruefalse\\u\x80\xff\x00";
  // The bound is inclusive: pick(3) gives 0 to 3, hence one to four edits, and pick(5) reaches the
  // default case.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  const int edits = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < edits; ++i) {
    // Empty text gives position 0, which insert, erase, resize and substr all accept; only the
    // cases that index a byte need a guard.
    const std::size_t pos = text.empty() ? 0 : pick(text.size() - 1);
    switch (pick(5)) {
      case 0:  // replace a byte
        if (!text.empty()) text[pos] = alphabet[pick(alphabet.size() - 1)];
        break;
      case 1:  // insert a byte
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos),
                    alphabet[pick(alphabet.size() - 1)]);
        break;
      case 2:  // delete a range
        text.erase(pos, pick(8));
        break;
      case 3:  // truncate
        // pos is below the size of non-empty text, so this drops at least one byte.
        text.resize(pos);
        break;
      case 4: {  // duplicate a range
        const std::string part = text.substr(pos, pick(16));
        text.insert(pos, part);
        break;
      }
      default:  // random byte
        if (!text.empty()) text[pos] = static_cast<char>(pick(255));
        break;
    }
  }
  return text;
}

TEST(CommandReaderFuzz, MutatedFramesGiveACommandOrOneMessage) {
  std::mt19937 rng(20240607);
  const auto& frames = corpus();
  for (int round = 0; round < 30000; ++round) {
    const std::string& base = frames[static_cast<std::size_t>(round) % frames.size()];
    expect_clean(mutate(base, rng));
    // A fatal assertion only leaves expect_clean, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(CommandReaderFuzz, EveryValidFrameIsAcceptedAndEveryPrefixRefused) {
  for (const std::string& frame : corpus()) {
    ASSERT_TRUE(Command::deserialize(frame)) << frame;
    for (std::size_t n = 0; n < frame.size(); ++n) {
      const auto result = Command::deserialize(frame.substr(0, n));
      ASSERT_FALSE(result) << frame.substr(0, n);
      EXPECT_NE(result.error().message.find(" at line 1 column "), std::string::npos)
          << result.error().message;
    }
  }
}

TEST(CommandReaderFuzz, RandomBytesAndDeepNesting) {
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, 64)(rng), '\0');
    // Drawn as int because the distribution is not defined for char types.
    for (char& c : text) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    expect_clean(text);
  }
  for (const char* open : {"[", "{\"a\":", "[{\"type\":"}) {
    std::string deep;
    // The third opener adds two levels per repeat, so 200,000 in all; a reader recursing without a
    // limit could exhaust the stack.
    for (int i = 0; i < 100000; ++i) deep += open;
    expect_clean(deep);
    // Here the nesting starts inside a member that follows a valid type.
    expect_clean("{\"type\":\"StopSampling\",\"x\":" + deep);
  }
}

}  // namespace
}  // namespace tavo::protocol
