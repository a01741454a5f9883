/*
 * Checks custom patterns and cuts them into the pieces the formatter draws. ScanDateTimeSections
 * runs first and settles which characters are allowed; ScanDateTimePattern then decides where the
 * date and the time lie and passes the time part to BuildTimePicture. That function cuts around
 * the fractional seconds and locates the elapsed token, and it also serves pictures that are no
 * custom patterns. The splitting steps search with a map of quoted characters, so literal text is
 * not taken for a field.
 */
#include "formula/date_pattern.h"

#include <algorithm>
#include <vector>

namespace sheet::formula {

namespace {

constexpr std::size_t npos = std::u16string_view::npos;

// True for the characters of quoted text, the quotes included; an unclosed quote runs to the end.
std::vector<bool> QuotedCharacters(std::u16string_view text) {
  std::vector<bool> quoted(text.size(), false);
  bool inside = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\'') {
      quoted[i] = true;
      // A doubled quote inside quoted text closes and reopens it with nothing between, so all of
      // 'it''s' is marked as quoted.
      inside = !inside;
    } else {
      quoted[i] = inside;
    }
  }
  return quoted;
}

// The first (last) unquoted character of `chars` in [from, to).
std::size_t FindFirst(std::u16string_view text, const std::vector<bool>& quoted,
                      std::u16string_view chars, std::size_t from = 0, std::size_t to = npos) {
  to = std::min(to, text.size());
  for (std::size_t i = from; i < to; ++i) {
    if (!quoted[i] && chars.find(text[i]) != npos) return i;
  }
  return npos;
}

std::size_t FindLast(std::u16string_view text, const std::vector<bool>& quoted,
                     std::u16string_view chars, std::size_t from = 0, std::size_t to = npos) {
  to = std::min(to, text.size());
  // The test comes before the decrement, so the loop visits to - 1 down to `from` and ends
  // correctly at index 0 although the type is unsigned.
  for (std::size_t i = to; i-- > from;) {
    if (!quoted[i] && chars.find(text[i]) != npos) return i;
  }
  return npos;
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

ElapsedUnit UnitOf(char16_t letter) {
  switch (letter) {
    case u'h':
      return ElapsedUnit::Hours;
    case u'm':
      return ElapsedUnit::Minutes;
    case u's':
      return ElapsedUnit::Seconds;
    default:
      return ElapsedUnit::None;
  }
}

}  // namespace

bool BuildTimePicture(std::u16string_view picture, char16_t decimal, bool defaultFraction,
                      TimePicture& out) {
  // Digit counts are added up from zero below. `picture` must not view the strings of `out`, which
  // are cleared here.
  out = TimePicture{};
  const std::vector<bool> quoted = QuotedCharacters(picture);
  const std::size_t n = picture.size();

  std::size_t tokenStart = npos;
  std::size_t tokenLength = 0;
  ElapsedUnit unit = ElapsedUnit::None;
  if (const std::size_t open = FindFirst(picture, quoted, u"["); open != npos && open + 1 < n) {
    const std::size_t close = FindFirst(picture, quoted, u"]", open + 1);
    unit = UnitOf(picture[open + 1]);
    if (close != npos && unit != ElapsedUnit::None) {
      tokenStart = open;
      tokenLength = close - open + 1;
    } else {
      unit = ElapsedUnit::None;
    }
  }

  // The fraction follows the seconds: "s" or "s]", the decimal character, then digits.
  bool valid = true;
  std::size_t fractionAt = npos;
  // The bounds leave room for one character before and one after the decimal character. One that
  // does not follow seconds, as in "hh:mm.00", stays ordinary text.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (quoted[k] || picture[k] != decimal) continue;
    const bool afterSeconds = (picture[k - 1] == u's' && !quoted[k - 1]) ||
                              (k >= 2 && picture[k - 1] == u']' && picture[k - 2] == u's');
    if (afterSeconds && (picture[k + 1] == u'0' || picture[k + 1] == u'#')) {
      fractionAt = k;
      break;
    }
  }
  std::size_t suffixStart = n;
  if (fractionAt != npos) {
    std::size_t j = fractionAt + 1;
    bool hashSeen = false;
    // A '0' counts towards both limits and a '#' only towards the maximum, so ".0#" gives 1 to 2
    // digits.
    for (; j < n && (picture[j] == u'0' || picture[j] == u'#'); ++j) {
      if (picture[j] == u'#') {
        hashSeen = true;
      } else if (hashSeen) {
        valid = false;
      } else {
        ++out.minFractionDigits;
      }
      ++out.maxFractionDigits;
    }
    out.hasFraction = true;
    out.prefix = picture.substr(0, fractionAt);
    suffixStart = j;
  } else if (const std::size_t lastSecond = FindLast(picture, quoted, u"s");
             defaultFraction && lastSecond != npos) {
    out.hasFraction = true;
    out.minFractionDigits = 0;
    out.maxFractionDigits = 6;
    out.prefix = picture.substr(0, lastSecond + 1);
    suffixStart = lastSecond + 1;
  } else {
    out.prefix = picture;
  }
  out.suffix = picture.substr(suffixStart);

  // Offsets are stored relative to the piece holding the token. In "ss.0 [h]" the token starts at
  // 5 and the suffix at 4, so its offset is 1. A token that the cut runs through is not recorded.
  if (tokenStart != npos) {
    if (tokenStart + tokenLength <= out.prefix.size()) {
      out.elapsedUnit = unit;
      out.elapsedOffset = tokenStart;
      out.elapsedLength = tokenLength;
    } else if (tokenStart >= suffixStart) {
      out.elapsedUnit = unit;
      out.elapsedInSuffix = true;
      out.elapsedOffset = tokenStart - suffixStart;
      out.elapsedLength = tokenLength;
    }
  }
  return valid;
}

bool ScanDateTimeSections(std::u16string_view pattern) {
  const std::size_t n = pattern.size();
  bool found = false;
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = pattern[i];
    if (c == u'\'') {
      std::size_t j = i + 1;
      if (j < n && pattern[j] == u'\'') {  // '' is a quote character
        i = j + 1;
        continue;
      }
      // A doubled quote is stepped over as part of the text; only a single one closes it.
      for (;; ++j) {
        if (j >= n) return false;  // no closing quote
        if (pattern[j] != u'\'') continue;
        if (j + 1 < n && pattern[j + 1] == u'\'') {
          ++j;
          continue;
        }
        break;
      }
      i = j + 1;
      continue;
    }
    // This must precede the digit test, which would refuse the zeros. It takes '0's and then '#'s,
    // so the last 0 of ".#0" is left over and refused.
    if (c == u'.' && i + 1 < n && (pattern[i + 1] == u'0' || pattern[i + 1] == u'#')) {
      ++i;
      while (i < n && pattern[i] == u'0') ++i;
      while (i < n && pattern[i] == u'#') ++i;
      continue;
    }
    // Tested before the letter runs, where 'A' would be refused.
    if (pattern.substr(i).starts_with(u"AM/PM")) {
      found = true;
      i += 5;
      continue;
    }
    if (c == u'[') {
      if (i + 2 < n && UnitOf(pattern[i + 1]) != ElapsedUnit::None && pattern[i + 2] == u']') {
        found = true;
        i += 3;
        continue;
      }
      return false;
    }
    if (c == u'\u0001' || IsDigit(c)) return false;
    if (!IsAsciiLetter(c)) {
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < n && pattern[i + run] == c) ++run;
    bool valid = false;
    switch (c) {
      case u'y':
        valid = run == 2 || run == 4;
        break;
      case u'd':
      case u'm':
        valid = run <= 4;
        break;
      case u'h':
      case u'H':
      case u's':
        valid = run <= 2;
        break;
      default:
        break;
    }
    if (!valid) return false;
    found = true;
    i += run;
  }
  // Separators and quoted text alone do not make a pattern.
  return found;
}

bool ScanDateTimePattern(std::u16string_view pattern, bool hasPmDesignator, DateTimePattern& out) {
  out = DateTimePattern{};
  std::u16string text;
  {
    const std::vector<bool> quoted = QuotedCharacters(pattern);
    for (std::size_t i = 0; i < pattern.size();) {
      if (!quoted[i] && pattern.substr(i).starts_with(u"AM/PM")) {
        if (hasPmDesignator) text += u"tt";
        i += 5;
      } else {
        text.push_back(pattern[i++]);
      }
    }
  }
  // Replacing "AM/PM" can shift the characters, so the map is built again for the new text.
  const std::vector<bool> quoted = QuotedCharacters(text);
  const std::size_t n = text.size();

  std::size_t minutesToken = npos;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!quoted[i] && text[i] == u'[' && text[i + 1] == u'm') minutesToken = i;
  }
  // A bare 'm' proves nothing, as it may be a month; only "[m" is certain to be minutes.
  out.hasTime = FindFirst(text, quoted, u"hHs") != npos || minutesToken != npos;
  const std::size_t timeStart = out.hasTime ? FindFirst(text, quoted, u"[hHst") : npos;
  const std::size_t dateStart = FindFirst(text, quoted, u"dMy");
  out.hasDate = dateStart != npos;
  if (!out.hasTime && !out.hasDate) return false;
  out.dateFirst = out.hasDate && (!out.hasTime || dateStart < timeStart);

  // In the date part every 'm' is a month.
  const std::size_t dateFrom = out.dateFirst ? 0 : dateStart;
  // "m/d/yy h:mm AM/PM" is now "m/d/yy h:mm tt" with the time at 7, so only the first 'm' becomes
  // 'M'. The change keeps the length, so offsets and `quoted` still fit.
  const std::size_t dateTo = out.dateFirst && out.hasTime ? timeStart : n;
  if (out.hasDate) {
    for (std::size_t i = dateFrom; i < dateTo; ++i) {
      if (!quoted[i] && text[i] == u'm') text[i] = u'M';
    }
  }

  std::u16string timeText;
  if (out.hasTime) {
    if (out.dateFirst) {
      timeText = text.substr(timeStart);
    } else if (out.hasDate) {
      // The time part ends with its last time character before the date begins.
      const std::size_t last = FindLast(text, quoted, u"hHms.0t]", 0, dateStart);
      timeText = text.substr(0, last == npos ? 0 : last + 1);
    } else {
      timeText = text;
    }
  }
  if (out.dateFirst) {
    out.datePicture = text.substr(0, out.hasTime ? timeStart : n);
  } else if (out.hasDate) {
    out.datePicture = text.substr(timeText.size());
  }
  // Patterns spell the decimal character '.' whatever the user's settings; the formatter puts in
  // the user's own when drawing. No default fraction is added, so "hh:mm:ss" shows whole seconds.
  return !out.hasTime || BuildTimePicture(timeText, u'.', false, out.time);
}

}  // namespace sheet::formula
