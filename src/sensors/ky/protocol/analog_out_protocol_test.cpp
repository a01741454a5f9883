// The stimulator's wire forms: upload bytes, chunk sizes, status replies and
// refill sizes.
#include "sensors/ky/protocol/analog_out_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/debug_text.h"

namespace tavo::sensors::ky::wire {
namespace {

using protocol::BridgeError;
using protocol::KySensorError;

// Holds the characters only, without a terminating NUL, so a 0x00 that belongs to the wire form
// has to be appended separately.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds the expected bytes by hand, so that a change in field order, width or byte order shows up
// here. The prefix is 26 characters, newline included, plus the 0x00; a two-digit channel adds one
// byte.
TEST(AnalogOutProtocolTest, UploadMessagesByteForByte) {
  const auto prefix = upload_prefix(1);
  EXPECT_EQ(prefix.size(), 27u);
  auto expected = bytes(">out/sampler/cha1/samples\n");
  expected.push_back(0);
  EXPECT_EQ(prefix, expected);
  EXPECT_EQ(upload_prefix(12).size(), 28u);

  const std::vector<std::int16_t> samples = {1, -2, 0x1234};
  auto message = expected;
  // The count 3 takes two bytes, low byte first, and the other eight zeros are the 64-bit
  // placement.
  for (std::uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}) message.push_back(b);  // count, placement 0
  // Two's complement, low byte first: -2 is 0xFFFE and goes out as FE FF, 0x1234 as 34 12.
  for (std::uint8_t b : {0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12}) message.push_back(b);
  EXPECT_EQ(upload_message(prefix, kPlacementOverwrite, samples), message);

  // Without samples the message is 27 + 10 = 37 bytes: a count of 0, then -1 as eight FF bytes.
  auto append = upload_message(prefix, kPlacementAppend, {});
  EXPECT_EQ(append.size(), 37u);
  EXPECT_EQ(std::vector<std::uint8_t>(append.begin() + 27, append.end()),
            (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  // The query stops after the two count bytes, at 29 bytes, whereas an upload without samples
  // still carries its placement.
  auto query = expected;
  query.push_back(0);
  query.push_back(0);
  EXPECT_EQ(status_query(prefix), query);
}

TEST(AnalogOutProtocolTest, ChunksStayWithinTheLineLength) {
  struct Case {
    std::uint32_t max_line_len;
    std::size_t prefix, batch, chunk;
  };
  // The division rounds down: (256 - 37) / 2 = 109 leaves one byte unused, and 257 makes room for
  // a 110th sample. At 38 the one spare byte gives 0, while at 37 or less the batch size comes
  // back unchanged.
  const Case cases[] = {
      {256, 27, 250, 109},  // 27 + 10 + 218 = 255 bytes
      {256, 28, 250, 109}, {257, 27, 250, 110},
      {37, 27, 250, 250},                     // no room at all: the whole batch in one message
      {10, 27, 5, 5},      {38, 27, 250, 0},  // one spare byte: no sample fits
      {39, 27, 250, 1},
  };
  for (const auto& c : cases) {
    const std::size_t chunk = upload_chunk_size(c.max_line_len, c.prefix, c.batch);
    EXPECT_EQ(chunk, c.chunk) << c.max_line_len << "/" << c.prefix;
    // The limit can only be checked when the line is longer than the header. In the fallback the
    // message exceeds it: 250 samples at a line length of 37 make 537 bytes.
    if (c.max_line_len > c.prefix + kUploadHeaderBytes) {
      EXPECT_LE(c.prefix + kUploadHeaderBytes + 2 * chunk, c.max_line_len);
    }
  }
}

TEST(AnalogOutProtocolTest, RefillRequestsInSinglePrecision) {
  struct Case {
    std::uint32_t interval;
    std::size_t remaining;
    std::uint32_t want;
  };
  // The threshold comparison is strict: at interval 1000, 300 waiting samples ask for nothing, but
  // 299 ask for 500 - 299 = 201. Interval 3 gives a rate of about 333333.3, whose half is cut to
  // 166666. Interval 0 makes the rate infinite, so the result saturates whatever is waiting.
  const Case cases[] = {
      {1000, 300, 0},  // 0.3 x 1000 is not above 300
      {1000, 299, 201},         {1000, 0, 500},  {500, 0, 1000},
      {3, 0, 166666},           {1000, 5000, 0}, {0, 0, 4294967295u},  // infinite rate
      {0, 123456, 4294967295u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refill_request(c.interval, c.remaining), c.want) << c.interval << "/" << c.remaining;
}

TEST(AnalogOutProtocolTest, TheCacheHoldsAMinuteOfOutputWithinFixedLimits) {
  // The floor and the cap act in that order: interval 1000 needs only 60,000 samples for a minute
  // and is raised to 1,048,576, or to a larger device buffer. Interval 3 would need about 20
  // million and is cut to 16,777,216; the cap also wins over a buffer of 4,000,000,000.
  const struct {
    std::uint32_t interval;
    std::uint32_t buffer_size;
    std::size_t bound;
  } cases[] = {
      {50, 4000, 1'200'000},         // 20 kHz: a minute
      {10, 4000, 6'000'000},         // 100 kHz
      {1000, 4000, 1 << 20},         // slow outputs keep the floor
      {1000, 2'000'000, 2'000'000},  // and at least one device buffer
      {3, 4000, 1 << 24},            // 333 kHz: capped at 32 MB
      {0, 4000, 1 << 24},            // no interval: the cap
      {1000, 4'000'000'000u, 1 << 24},
  };
  for (const auto& c : cases)
    EXPECT_EQ(samples_cache_bound(c.interval, c.buffer_size), c.bound)
        << c.interval << "/" << c.buffer_size;
}

TEST(AnalogOutProtocolTest, FloatToU32Saturates) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // 4294967040 is 2^32 - 256, the largest float below 2^32, and must pass unchanged. 4294967295
  // itself has no exact float, so the upper limit cannot be tested with it.
  const std::pair<float, std::uint32_t> cases[] = {
      {std::nanf(""), 0}, {-inf, 0},           {inf, 4294967295u},           {-1.5f, 0},
      {12.9f, 12},        {5e9f, 4294967295u}, {4294967040.0f, 4294967040u},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(saturating_u32(value), expected) << value;
}

TEST(AnalogOutProtocolTest, StatusReplies) {
  // The kind is given apart from the text, so a case can pair any text with any kind.
  const auto reply = [](std::string_view text, KyResponseKind kind = KyResponseKind::CommandReply) {
    return KyResponseLine{kind, bytes(text)};
  };
  const auto fails = [](std::string text) {
    return std::unexpected(BridgeError(KySensorError::CommandResponse(std::move(text))));
  };
  const SamplesStatus ok{1, 2, 3};
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2,3")), ok);
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2,3 \t")), ok);
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2,3\n")), ok);
  // White space right after the colon and at the line end is accepted, as is a '+'. The values are
  // the largest that the 64-bit index and the 32-bit space can hold.
  EXPECT_EQ(SamplesStatus::parse(reply("<OK: 18446744073709551615,+2,4294967295\r\n")),
            (SamplesStatus{18446744073709551615u, 2, 4294967295u}));
  // A space after a comma is not trimmed and counts as an invalid digit.
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1, 2,3")),
            fails("Invalid newest sample index: invalid digit found in string"));
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2")),
            fails("Invalid samples status response: <OK:1,2"));
  // Exactly three fields are required, and the error quotes the line untrimmed, with its newline.
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2,3,4\n")),
            fails("Invalid samples status response: <OK:1,2,3,4\n"));
  EXPECT_EQ(SamplesStatus::parse(reply("<OK 1,2,3")), fails("Missing <OK: prefix: <OK 1,2,3"));
  EXPECT_EQ(SamplesStatus::parse(reply("<OK")), fails("Missing <OK: prefix: <OK"));
  // The kind is judged before the prefix; otherwise this text would be reported as a missing
  // "<OK:".
  EXPECT_EQ(SamplesStatus::parse(reply("=OK:1,2,3\n", KyResponseKind::InquiryReply)),
            fails("Expected status response, got: =OK:1,2,3\n"));
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2,-1")),
            fails("Invalid sample space count: invalid digit found in string"));
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:,2,3")),
            fails("Invalid oldest sample index: cannot parse integer from empty string"));
  // 2^32 is one more than the space field can hold, though it would fit an index.
  EXPECT_EQ(SamplesStatus::parse(reply("<OK:1,2,4294967296")),
            fails("Invalid sample space count: number too large to fit in target type"));
}

TEST(AnalogOutProtocolTest, StatusTexts) {
  const SamplesStatus status{7, 8, 9};
  EXPECT_EQ(status.text(), "SamplesStatus(oldest: 7, newest: 8, space: 9)");
  EXPECT_EQ(util::debug_text(status), "SamplesStatus { oldest: 7, newest: 8, space: 9 }");
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
