#include "app/json_output.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace sheet::app {

namespace {

// Length of the well-formed UTF-8 sequence at p (2 to 4 bytes), 0 when the bytes there are not
// one. Sets *surrogate to the unit of an encoded UTF-16 surrogate (ED A0..BF xx), which is a
// 3-byte sequence that UTF-8 does not allow.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end,
                               char16_t* surrogate) {
  *surrogate = 0;
  const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && p[1] >= 0xA0) {
      *surrogate = static_cast<char16_t>(0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    }
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if ((lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, const char* begin, const char* end) {
  out.push_back('"');
  for (const char* p = begin; p != end; ++p) {
    const char* run = p;
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 &&
           static_cast<unsigned char>(*p) < 0x80 && *p != '"' && *p != '\\') {
      ++p;
    }
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Well-formed UTF-8 goes out raw. A text unit that UTF-8 cannot carry (a lone surrogate
      // of a UTF-16 text) is escaped as itself; any other stray byte becomes U+FFFD, so the
      // output is always valid UTF-8 and valid JSON.
      char16_t surrogate = 0;
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t n =
          Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end), &surrogate);
      if (n == 0) {
        out += "\\ufffd";
      } else if (surrogate != 0) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(surrogate));
        p += n - 1;
      } else {
        out.append(p, n);
        p += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendReal(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Whole numbers below 1e16 print as their integer digits under "%.16g" too.
  if (v == std::trunc(v) && std::fabs(v) < 1e16 && !(v == 0 && std::signbit(v))) {
    const fmt::format_int digits(static_cast<long long>(v));
    out.append(digits.data(), digits.size());
    return;
  }
  // "%.16g" of the "C" locale, whatever the process locale.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::general, 16);
  out.append(buffer, written.ptr);
}

void Append(std::string& out, const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      out += "null";
      break;
    case Json::intValue:
      out += fmt::format_int(v.asLargestInt()).c_str();
      break;
    case Json::uintValue:
      out += fmt::format_int(v.asLargestUInt()).c_str();
      break;
    case Json::realValue:
      AppendReal(out, v.asDouble());
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      v.getString(&begin, &end);
      AppendQuoted(out, begin, end);
      break;
    }
    case Json::booleanValue:
      out += v.asBool() ? "true" : "false";
      break;
    case Json::arrayValue: {
      out.push_back('[');
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        Append(out, v[i]);
      }
      out.push_back(']');
      break;
    }
    case Json::objectValue: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        AppendQuoted(out, begin, end);
        out.push_back(':');
        Append(out, *it);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  AppendQuoted(out, utf8.data(), utf8.data() + utf8.size());
}

void AppendJsonReal(std::string& out, double value) { AppendReal(out, value); }

void AppendJsonInteger(std::string& out, std::int64_t value) {
  const fmt::format_int digits(value);
  out.append(digits.data(), digits.size());
}

std::string WriteJson(const Json::Value& value) {
  std::string out;
  out.reserve(4096);
  Append(out, value);
  out.push_back('\n');
  return out;
}

}  // namespace sheet::app
