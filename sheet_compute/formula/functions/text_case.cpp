/*
 * Maps single UTF-16 units between cases with fixed offsets and parity rules, and tells which
 * units are letters. The two unit mappers test disjoint ranges from ASCII upwards and return a
 * unit they don't cover unchanged. The text versions copy their input and map it in place, so the
 * length never changes.
 */
#include "formula/functions/text_case.h"

namespace sheet::formula::functions {

namespace {

// Both ends are included.
constexpr bool In(char16_t c, char16_t first, char16_t last) { return c >= first && c <= last; }

// Latin Extended-A pairs: upper case on even units in these blocks, on odd units in the others.
constexpr bool EvenUpperBlock(char16_t c) {
  // The gaps matter: 0x0130 and 0x0131 don't form a pair, 0x0138 has no partner, and 0x0178 pairs
  // with 0x00FF outside the block.
  return In(c, 0x0100, 0x012F) || In(c, 0x0132, 0x0137) || In(c, 0x014A, 0x0177);
}
constexpr bool OddUpperBlock(char16_t c) { return In(c, 0x0139, 0x0148) || In(c, 0x0179, 0x017E); }

}  // namespace

// 0x00DF matches no range and stays as it is, since its upper case would need two units.
char16_t ToUpperUnit(char16_t c) {
  if (c < 0x80) return In(c, u'a', u'z') ? static_cast<char16_t>(c - 32) : c;
  if (In(c, 0x00E0, 0x00FE) && c != 0x00F7) return static_cast<char16_t>(c - 32);
  if (c == 0x00FF) return 0x0178;
  // The pair partner is the neighbouring unit: 0x0101 is odd, so it becomes 0x0100, while 0x0100
  // is returned unchanged.
  if (EvenUpperBlock(c)) return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
  if (OddUpperBlock(c)) return (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
  // Final sigma 0x03C2 has no capital 32 below it, so it shares 0x03A3 with 0x03C3.
  if (In(c, 0x03B1, 0x03C9)) return c == 0x03C2 ? char16_t{0x03A3} : static_cast<char16_t>(c - 32);
  if (c == 0x03AC) return 0x0386;
  if (In(c, 0x03AD, 0x03AF)) return static_cast<char16_t>(c - 37);
  if (c == 0x03CC) return 0x038C;
  if (In(c, 0x03CD, 0x03CE)) return static_cast<char16_t>(c - 63);
  if (In(c, 0x0430, 0x044F)) return static_cast<char16_t>(c - 32);
  if (In(c, 0x0450, 0x045F)) return static_cast<char16_t>(c - 80);
  return c;
}

// This does not fully undo ToUpperUnit: 0x03C2 goes up to 0x03A3 and comes back as 0x03C3.
char16_t ToLowerUnit(char16_t c) {
  if (c < 0x80) return In(c, u'A', u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (In(c, 0x00C0, 0x00DE) && c != 0x00D7) return static_cast<char16_t>(c + 32);
  if (c == 0x0178) return 0x00FF;
  if (EvenUpperBlock(c)) return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  if (OddUpperBlock(c)) return (c & 1) != 0 ? static_cast<char16_t>(c + 1) : c;
  if (In(c, 0x0391, 0x03A9) && c != 0x03A2) return static_cast<char16_t>(c + 32);
  if (c == 0x0386) return 0x03AC;
  if (In(c, 0x0388, 0x038A)) return static_cast<char16_t>(c + 37);
  if (c == 0x038C) return 0x03CC;
  if (In(c, 0x038E, 0x038F)) return static_cast<char16_t>(c + 63);
  if (In(c, 0x0410, 0x042F)) return static_cast<char16_t>(c + 32);
  if (In(c, 0x0400, 0x040F)) return static_cast<char16_t>(c + 80);
  return c;
}

// Surrogate units fall outside these ranges, so a character beyond the basic plane does not count
// as a letter.
bool IsLetterUnit(char16_t c) {
  if (c < 0x80) return In(c, u'a', u'z') || In(c, u'A', u'Z');
  if (c == 0x00AA || c == 0x00B5 || c == 0x00BA) return true;
  if (In(c, 0x00C0, 0x024F)) return c != 0x00D7 && c != 0x00F7;
  return In(c, 0x0370, 0x03FF) || In(c, 0x0400, 0x052F) || In(c, 0x0531, 0x0587) ||
         In(c, 0x05D0, 0x05EA) || In(c, 0x0620, 0x064A) || In(c, 0x1E00, 0x1FFF) ||
         In(c, 0x3041, 0x30FF) || In(c, 0x4E00, 0x9FFF) || In(c, 0xAC00, 0xD7A3);
}

std::u16string ToUpperText(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = ToUpperUnit(c);
  return out;
}

std::u16string ToLowerText(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = ToLowerUnit(c);
  return out;
}

}  // namespace sheet::formula::functions
