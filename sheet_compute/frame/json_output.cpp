/*
 * Turns a Json::Value tree into compact JSON text. WriteJson owns the one output string, and
 * Append walks the tree depth first, calling itself for array elements and object members, so
 * recursion goes as deep as the nesting. Texts and member names both go through AppendQuoted and
 * reals through AppendReal; each helper only appends, so the order of calls is the order of the
 * output.
 */
#include "frame/json_output.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace sheet::frame {

namespace {

void AppendQuoted(std::string& out, const char* begin, const char* end) {
  out.push_back('"');
  for (const char* p = begin; p != end; ++p) {
    const char* run = p;
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    out.append(run, p);
    // Leaves before the loop's own ++p, which would step past end.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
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
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Whole numbers below 1e16 print as their integer digits under "%.16g" too.
  if (v == std::trunc(v) && std::fabs(v) < 1e16 && !(v == 0 && std::signbit(v))) {
    // The 1e16 bound keeps the cast well inside long long. Negative zero is kept out because the
    // cast would lose its sign; it prints below as -0.
    out += fmt::format_int(static_cast<long long>(v)).c_str();
    return;
  }
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof(buffer), "%.16g", v);
  // Under a C locale with a decimal comma snprintf writes 0,5, which would break the JSON, so the
  // comma becomes a point.
  for (int i = 0; i < n; ++i) out.push_back(buffer[i] == ',' ? '.' : buffer[i]);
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

std::string WriteJson(const Json::Value& value) {
  std::string out;
  out.reserve(4096);
  Append(out, value);
  out.push_back('\n');
  return out;
}

}  // namespace sheet::frame
