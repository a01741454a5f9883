// The calculator's JSON writer: no white space, object members in ascending byte order of their
// keys, integers as integers, reals with "%.16g" (3.0 is written 3), texts as raw UTF-8 with
// only '"', '\\' and control characters escaped, and one line feed at the end. The output is always
// valid UTF-8: an encoded lone surrogate (ED A0..BF xx, what a UTF-16 text with a broken pair
// converts to) is written as its \u escape, and any other malformed byte as \ufffd.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sheet::app {

std::string WriteJson(const Json::Value& value);

// The same writer's pieces, for callers that write a document directly instead of building a
// Json::Value first: each appends one value in exactly the form WriteJson gives it.
void AppendJsonString(std::string& out, std::string_view utf8);
void AppendJsonReal(std::string& out, double value);
void AppendJsonInteger(std::string& out, std::int64_t value);

}  // namespace sheet::app
