/*
 * Makes new test inputs by applying a few random edits to a corpus entry or to the input made
 * last. next() picks the start, calls mutate_once() for each edit and cuts the result to the
 * length limit; tokens read by load_dictionary() are one source of edits. All choices draw from
 * one generator seeded in the constructor, so adding, removing or reordering a draw changes every
 * later input of a seed. Edits that cannot work on the data at hand mostly hand over to another
 * edit, so that few steps are wasted.
 */
#include "fuzz_mutator.h"

#include <algorithm>
#include <fstream>
#include <string_view>

namespace fuzz {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Integers that sit on the edges of field widths and signs.
constexpr std::uint64_t kInterestingIntegers[] = {0,
                                                  1,
                                                  2,
                                                  7,
                                                  8,
                                                  0x0F,
                                                  0x10,
                                                  0x1F,
                                                  0x20,
                                                  0x3F,
                                                  0x40,
                                                  0x7F,
                                                  0x80,
                                                  0xFF,
                                                  0x100,
                                                  0x3FF,
                                                  0x400,
                                                  0x7FFF,
                                                  0x8000,
                                                  0xFFFF,
                                                  0x10000,
                                                  0x7FFFFFFF,
                                                  0x80000000,
                                                  0xFFFFFFFF,
                                                  0x100000000ull,
                                                  0x7FFFFFFFFFFFFFFFull,
                                                  0x8000000000000000ull,
                                                  ~0ull,
                                                  ~0ull - 1,
                                                  static_cast<std::uint64_t>(-128),
                                                  static_cast<std::uint64_t>(-129),
                                                  static_cast<std::uint64_t>(-32768),
                                                  static_cast<std::uint64_t>(-32769)};

// The same edges as decimal texts, for text protocols.
constexpr std::string_view kInterestingTexts[] = {"0",
                                                  "-0",
                                                  "1",
                                                  "-1",
                                                  "127",
                                                  "128",
                                                  "-128",
                                                  "-129",
                                                  "255",
                                                  "256",
                                                  "32767",
                                                  "32768",
                                                  "-32768",
                                                  "-32769",
                                                  "65535",
                                                  "65536",
                                                  "2147483647",
                                                  "2147483648",
                                                  "-2147483648",
                                                  "-2147483649",
                                                  "4294967295",
                                                  "4294967296",
                                                  "9223372036854775807",
                                                  "9223372036854775808",
                                                  "18446744073709551615",
                                                  "18446744073709551616",
                                                  "99999999999999999999999",
                                                  "1e308",
                                                  "1e309",
                                                  "-1e-400",
                                                  "0.5",
                                                  "1.0",
                                                  "1e2",
                                                  "NaN",
                                                  "Infinity",
                                                  "0x10",
                                                  "+1",
                                                  "00",
                                                  ""};

}  // namespace

// Takes what lies between the first and the last quote, so a name in front is ignored: kw="a\x42"
// gives the two bytes 0x61 and 0x42. A line with one quote is an error, while "" gives an empty
// token.
std::expected<std::vector<std::uint8_t>, std::string> parse_dictionary_line(std::string_view line) {
  const auto open = line.find('"');
  const auto close = line.rfind('"');
  if (open == std::string_view::npos || close == open)
    return std::unexpected("no quoted token in: " + std::string(line));
  std::vector<std::uint8_t> token;
  for (std::size_t i = open + 1; i < close; ++i) {
    char c = line[i];
    if (c != '\\') {
      token.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    // The last quote always closes the token, so a backslash right before it has nothing left to
    // escape.
    if (i + 1 >= close) return std::unexpected("a lone backslash in: " + std::string(line));
    c = line[++i];
    if (c == 'x') {
      // A digit at or beyond the closing quote counts as bad, so "\x4" is refused.
      const int hi = i + 1 < close ? hex_digit(line[i + 1]) : -1;
      const int lo = i + 2 < close ? hex_digit(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected("a bad \\x escape in: " + std::string(line));
      token.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      // Moves to the second hex digit; the loop's own step then goes past it.
      i += 2;
    } else if (c == 'n') {
      token.push_back('\n');
    } else if (c == 'r') {
      token.push_back('\r');
    } else if (c == 't') {
      token.push_back('\t');
    } else {
      // Any other escaped character stands for itself, which covers the backslash and the quote.
      token.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return token;
}

std::expected<Dictionary, std::string> load_dictionary(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(std::string("cannot open the file"));
  Dictionary tokens;
  std::string line;
  // Blank and comment lines are counted too, so the number in an error matches the line in an
  // editor. One bad line fails the whole file.
  for (int number = 1; std::getline(in, line); ++number) {
    // Counting the carriage return as blank lets empty lines of a file with CRLF endings be
    // skipped.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto token = parse_dictionary_line(line);
    if (!token) return std::unexpected("line " + std::to_string(number) + ": " + token.error());
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

Mutator::Mutator(std::uint64_t seed, std::vector<Bytes> corpus, Dictionary dictionary,
                 std::size_t max_len)
    : rng_(seed),
      corpus_(std::move(corpus)),
      dictionary_(std::move(dictionary)),
      max_len_(std::max<std::size_t>(max_len, 1)) {
  // The edits index corpus_ with below(size), which gives 0 for an empty list, so there must be at
  // least one entry.
  if (corpus_.empty()) corpus_.emplace_back();
}

// Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero. Used as a condition, below(4) is
// true three times in four.
std::size_t Mutator::below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

void Mutator::next(Bytes& input) {
  // Mostly a fresh corpus entry; sometimes walk on from the last input, which
  // reaches inputs several mutation steps away.
  if (!previous_.empty() && below(4) == 0)
    input = previous_;
  else
    input = corpus_[below(corpus_.size())];
  // Half the time 1 to 3 edits, otherwise 1 to 8, so that most results stay close to their start.
  const std::size_t steps = 1 + below(below(2) ? 3 : 8);
  for (std::size_t i = 0; i < steps; ++i) mutate_once(input);
  // The limit is enforced only here; single edits may exceed it for a while. A longer corpus entry
  // is cut as well.
  if (input.size() > max_len_) input.resize(max_len_);
  // Kept after the cut, so a walk that continues from it starts within the limit. An empty result
  // sends the next call back to the corpus.
  previous_ = input;
}

void Mutator::mutate_once(Bytes& data) {
  // Cases 11 and 12 share one edit, which gives dictionary tokens 2 chances in 15. The default is
  // case 14, so a new case needs a larger bound as well.
  switch (below(15)) {
    case 0:
      return flip_bit(data);
    case 1:
      return set_byte(data);
    case 2:
      return add_to_byte(data);
    case 3:
      return insert_bytes(data);
    case 4:
      return erase_bytes(data);
    case 5:
      return repeat_range(data);
    case 6:
      return copy_range(data);
    case 7:
      return splice(data);
    case 8:
      return insert_from_other(data);
    case 9:
      return interesting_integer(data);
    case 10:
      return interesting_number_text(data);
    case 11:
    case 12:
      return dictionary_token(data);
    case 13:
      return change_digit(data);
    default:
      return truncate(data);
  }
}

void Mutator::flip_bit(Bytes& data) {
  // Empty data has no byte to change and index 0 would lie outside it, so this and similar edits
  // insert bytes instead.
  if (data.empty()) return insert_bytes(data);
  data[below(data.size())] ^= static_cast<std::uint8_t>(1u << below(8));
}

void Mutator::set_byte(Bytes& data) {
  if (data.empty()) return insert_bytes(data);
  data[below(data.size())] = static_cast<std::uint8_t>(rng_());
}

void Mutator::add_to_byte(Bytes& data) {
  if (data.empty()) return insert_bytes(data);
  auto& byte = data[below(data.size())];
  // Changes the byte by -7 to +8 and wraps at the ends: 250 + 8 becomes 2, and 3 - 7 becomes 252.
  // A draw of 7 leaves it as it was.
  byte = static_cast<std::uint8_t>(byte + 1 + below(16) - 8);
}

void Mutator::insert_bytes(Bytes& data) {
  // The + 1 allows the place behind the last byte, so bytes can also be appended.
  const std::size_t at = below(data.size() + 1);
  // Seven times in eight 1 to 4 bytes, otherwise 1 to 64.
  const std::size_t count = 1 + below(below(8) ? 4 : 64);
  Bytes bytes(count);
  // Half the time a run of one repeated value, otherwise independent random bytes.
  const bool same = below(2);
  const auto value = static_cast<std::uint8_t>(rng_());
  for (auto& b : bytes) b = same ? value : static_cast<std::uint8_t>(rng_());
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
}

void Mutator::erase_bytes(Bytes& data) {
  if (data.empty()) return;
  const std::size_t at = below(data.size());
  // The count cannot pass the end: with 10 bytes and at = 7 it is 1 to 3. Three times in four the
  // cap is 8 bytes, otherwise 256.
  const std::size_t count = 1 + below(std::min<std::size_t>(data.size() - at, below(4) ? 8 : 256));
  data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// A range repeated many times: long lists, deep nesting, long texts.
void Mutator::repeat_range(Bytes& data) {
  if (data.empty()) return insert_bytes(data);
  const std::size_t at = below(data.size());
  const std::size_t length = 1 + below(std::min<std::size_t>(data.size() - at, 32));
  // Three times in four 1 to 8 copies, otherwise up to 512.
  const std::size_t times = 1 + below(below(4) ? 8 : 512);
  // A copy is needed because inserting into the vector can move its storage and leave iterators
  // into it invalid.
  const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + length));
  Bytes repeated;
  // Stops once the copies alone fill the limit, since next() would cut the rest: with a limit of
  // 4096, a 32-byte part stops after 128 of up to 512 copies.
  for (std::size_t i = 0; i < times && repeated.size() < max_len_; ++i)
    repeated.insert(repeated.end(), part.begin(), part.end());
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), repeated.begin(), repeated.end());
}

void Mutator::copy_range(Bytes& data) {
  if (data.size() < 2) return insert_bytes(data);
  const std::size_t from = below(data.size());
  const std::size_t length = 1 + below(std::min<std::size_t>(data.size() - from, 64));
  // Copied out first, since source and target may overlap and an insert can move the storage.
  const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(from),
                   data.begin() + static_cast<std::ptrdiff_t>(from + length));
  const std::size_t to = below(data.size());
  if (below(2)) {
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(to), part.begin(), part.end());
  } else {
    // Overwriting stops at the end of the data, so this branch keeps the length.
    for (std::size_t i = 0; i < part.size() && to + i < data.size(); ++i) data[to + i] = part[i];
  }
}

// The head of this input and the tail of another entry.
void Mutator::splice(Bytes& data) {
  const Bytes& other = corpus_[below(corpus_.size())];
  const std::size_t cut = below(data.size() + 1);
  // May equal the other entry's size, which adds no tail. For example, "ABCD" cut at 2 and "wxyz"
  // from 3 give "ABz".
  const std::size_t from = below(other.size() + 1);
  data.resize(cut);
  data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
}

void Mutator::insert_from_other(Bytes& data) {
  const Bytes& other = corpus_[below(corpus_.size())];
  if (other.empty()) return insert_bytes(data);
  const std::size_t from = below(other.size());
  // Reaches at most to the end of the other entry. Unlike splice(), the data on both sides of the
  // insertion is kept.
  const std::size_t length = 1 + below(other.size() - from);
  const std::size_t to = below(data.size() + 1);
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(to),
              other.begin() + static_cast<std::ptrdiff_t>(from),
              other.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Puts `bytes` over the data at a random place, or inserts them there.
void Mutator::place(Bytes& data, const std::uint8_t* bytes, std::size_t size) {
  const std::size_t at = below(data.size() + 1);
  // Overwrites only where the bytes fit whole: 4 bytes at place 8 of 10 would end at 12, so they
  // are inserted.
  if (below(2) || at + size > data.size()) {
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), bytes, bytes + size);
  } else {
    std::copy(bytes, bytes + size, data.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void Mutator::interesting_integer(Bytes& data) {
  const std::uint64_t value = kInterestingIntegers[below(std::size(kInterestingIntegers))];
  const std::size_t width = std::size_t{1} << below(4);  // 1, 2, 4 or 8 bytes
  // One time in three the high byte comes first.
  const bool big_endian = below(3) == 0;
  std::uint8_t bytes[8];
  for (std::size_t i = 0; i < width; ++i) {
    // For 0x100 in two bytes, low byte first gives 00 01 and high byte first gives 01 00. A width
    // too small for the value keeps only its low bytes, so 0x100 in one byte is 0.
    const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
    bytes[i] = static_cast<std::uint8_t>(value >> shift);
  }
  place(data, bytes, width);
}

// Replaces a run of digits (or any place) with an edge-case number text.
void Mutator::interesting_number_text(Bytes& data) {
  const std::string_view text = kInterestingTexts[below(std::size(kInterestingTexts))];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Holds the start of each run of digits, not each digit: "a12b3" gives 1 and 4. Long and short
  // numbers are thus equally likely to be picked.
  std::vector<std::size_t> digits;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] >= '0' && data[i] <= '9' && (i == 0 || data[i - 1] < '0' || data[i - 1] > '9'))
      digits.push_back(i);
  if (digits.empty()) return place(data, bytes, text.size());
  const std::size_t start = digits[below(digits.size())];
  std::size_t end = start;
  while (end < data.size() && ((data[end] >= '0' && data[end] <= '9') || data[end] == '-')) ++end;
  // The range also takes in minus signs after the first digit, so "12-34" goes as one. A sign
  // before the run stays: "-5" with the text "-1" becomes "--1". With the empty text the number
  // simply disappears.
  data.erase(data.begin() + static_cast<std::ptrdiff_t>(start),
             data.begin() + static_cast<std::ptrdiff_t>(end));
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(start), bytes, bytes + text.size());
}

void Mutator::dictionary_token(Bytes& data) {
  // Without a dictionary its share of the draws goes to number texts.
  if (dictionary_.empty()) return interesting_number_text(data);
  const Bytes& token = dictionary_[below(dictionary_.size())];
  place(data, token.data(), token.size());
}

void Mutator::change_digit(Bytes& data) {
  // Lists every digit, unlike interesting_number_text(), so that one digit changes while the
  // length and the text around it stay.
  std::vector<std::size_t> digits;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] >= '0' && data[i] <= '9') digits.push_back(i);
  // set_byte() in turn inserts bytes when the data is empty.
  if (digits.empty()) return set_byte(data);
  data[digits[below(digits.size())]] = static_cast<std::uint8_t>('0' + below(10));
}

void Mutator::truncate(Bytes& data) {
  if (data.empty()) return insert_bytes(data);
  // The new length is 0 to size - 1, so at least one byte goes and the data may end up empty.
  data.resize(below(data.size()));
}

}  // namespace fuzz
