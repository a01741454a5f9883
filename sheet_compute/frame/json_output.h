// The calculator's JSON writer: no white space, object members in ascending byte order of their
// keys, integers as integers, reals with "%.16g" (3.0 is written 3), texts as raw UTF-8 with
// only '"', '\\' and control characters escaped, and one line feed at the end.
#pragma once

#include <json/value.h>

#include <string>

namespace sheet::frame {

std::string WriteJson(const Json::Value& value);

}  // namespace sheet::frame
