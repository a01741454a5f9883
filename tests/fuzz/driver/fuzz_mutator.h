// The driver's input maker: seeded mutations of corpus entries, and the
// dictionary file reader. Deterministic: one seed, one corpus and one
// dictionary give the same inputs in the same order. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

using Dictionary = std::vector<std::vector<std::uint8_t>>;

// Tokens of a libFuzzer/AFL dictionary: one per line, `name="text"` or
// `"text"`, with \\, \" and \xNN escapes; blank lines and '#' comments skipped.
// The error names the first malformed line.
std::expected<Dictionary, std::string> load_dictionary(const std::string& path);
std::expected<std::vector<std::uint8_t>, std::string> parse_dictionary_line(std::string_view line);

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::vector<std::uint8_t>> corpus, Dictionary dictionary,
          std::size_t max_len);

  // The next input: a corpus entry (or, now and then, the previous input)
  // with one to eight stacked mutations, at most max_len bytes long.
  void next(std::vector<std::uint8_t>& input);

  std::size_t corpus_size() const { return corpus_.size(); }

 private:
  using Bytes = std::vector<std::uint8_t>;
  std::size_t below(std::size_t n);  // uniform in [0, n); 0 for n == 0
  void mutate_once(Bytes& data);
  void flip_bit(Bytes& data);
  void set_byte(Bytes& data);
  void add_to_byte(Bytes& data);
  void insert_bytes(Bytes& data);
  void erase_bytes(Bytes& data);
  void repeat_range(Bytes& data);
  void copy_range(Bytes& data);
  void splice(Bytes& data);
  void insert_from_other(Bytes& data);
  void interesting_integer(Bytes& data);
  void interesting_number_text(Bytes& data);
  void dictionary_token(Bytes& data);
  void change_digit(Bytes& data);
  void truncate(Bytes& data);
  void place(Bytes& data, const std::uint8_t* bytes, std::size_t size);

  std::mt19937_64 rng_;
  std::vector<Bytes> corpus_;
  Dictionary dictionary_;
  std::size_t max_len_;
  Bytes previous_;
};

}  // namespace fuzz
