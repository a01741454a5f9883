// The input document's reader settings, and the fast way into a compute-sheets document of the
// usual form: the root object's "sheets" member is located by one scan, so that every sheet's
// value can be read on its own (on any thread) while the rest of the document is read once with
// the "sheets" value left out.
//
// A document read this way gives exactly what reading it whole with ParseJsonText gives: the
// root is the skeleton's value with "sheets" holding the sheets' values, the sheets in the order
// of their names' bytes. The whole document parses exactly when the skeleton parses and every
// sheet's value parses (ParseJsonValueSpan). All functions are pure and may run on any thread.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sheet::app {

struct PlainSheet {
  std::string_view name;   // the member name's bytes (it holds no escapes)
  std::string_view value;  // the member's object value, from '{' to its matching '}'
};

struct PlainSheetsDocument {
  // The document with the "sheets" member's value replaced by "{}".
  std::string skeleton;
  // The members of "sheets", sorted by name bytes (the order in which the whole document's
  // value lists them); no two share a name.
  std::vector<PlainSheet> sheets;
};

// Locates the sheets of `text` (the whole input, a leading UTF-8 byte-order mark allowed).
// Returns nothing for any document outside the plain form, which must then be read whole: a root
// that is not an object, no or two "sheets" members, a "sheets" value that is not an object, a
// sheet value that is not an object, member names with escapes at the root or among the sheets,
// two sheets of one name, white space other than space, tab, CR and LF between members, comments
// before the root's end, or nesting deeper than a small fixed limit.
std::optional<PlainSheetsDocument> FindPlainSheets(std::string_view text);

// Reads a whole document with the input's settings: comments allowed, any root value, later
// duplicate members replacing earlier ones, anything after the root value ignored, a UTF-8
// byte-order mark skipped. False when it does not parse (nesting deeper than 1000 levels
// included).
bool ParseJsonText(std::string_view text, Json::Value& root);

// Reads one value that fills `text` exactly (no byte-order mark, no white space around it), with
// the same settings. False when it does not parse or does not end where `text` ends.
bool ParseJsonValueSpan(std::string_view text, Json::Value& value);

}  // namespace sheet::app
