// Command::deserialize: the strict reader of one client frame.
//
// Pass 1 validates the whole value (syntax, nesting, the "type" member and the
// variant name, in text order). Pass 2 walks the validated text again and
// converts the members or elements the variant knows; unknown members are
// skipped without being stored, so nothing is kept but the result.
#include <array>
#include <limits>
#include <string>

#include "protocol/command.h"
#include "protocol/json_scanner.h"
#include "protocol/json_writer.h"
#include "util/debug_text.h"
#include "util/utf8.h"

namespace tavo::protocol {

namespace {

using json::NumberToken;
using json::ScanError;
using json::Scanner;
using json::ValueKind;

// A refusal: the message, and the byte offset for problems found while scanning.
struct Failure {
  std::string message;
  // Empty for problems in a field's value. deserialize then leaves line and column at 0 and adds
  // no position to the message.
  std::optional<std::size_t> offset;
};

template <typename T>
using Result = std::expected<T, Failure>;

std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure{std::move(message), std::nullopt});
}
std::unexpected<Failure> fail_at(std::string message, std::size_t offset) {
  return std::unexpected(Failure{std::move(message), offset});
}
// Takes the error by value so that its message can be moved into the Failure instead of copied.
std::unexpected<Failure> fail_scan(ScanError error) {
  return std::unexpected(Failure{std::move(error.message), error.offset});
}

// Texts quoted in messages are cut after this many bytes.
constexpr std::size_t kShownTextLimit = 200;

// `text` escaped as in debug texts, without the quotes, cut at kShownTextLimit.
void append_shown(std::string& out, std::string_view text) {
  bool cut = false;
  if (text.size() > kShownTextLimit) {
    // text[n] exists because the text is longer than the limit. Stepping back over continuation
    // bytes keeps the cut from splitting a character: if a two-byte character fills bytes 199 and
    // 200, n drops to 199 and the whole character is left out.
    std::size_t n = kShownTextLimit;
    while (n > 0 && util::utf8::is_continuation(static_cast<unsigned char>(text[n]))) --n;
    text = text.substr(0, n);
    cut = true;
  }
  std::string quoted;
  util::append_quoted(quoted, text);
  // Leaves out the first and last byte, which are the quotes that append_quoted puts around the
  // text. The limit was applied before escaping, so the shown text can be longer than 200 bytes.
  out.append(quoted, 1, quoted.size() - 2);
  if (cut) out.append("...");
}

std::string describe_integer(const NumberToken& n) {
  std::string out = "integer `";
  // Sign and magnitude are stored apart, so a -0 in the frame would otherwise be reported as `-0`;
  // it is shown as `0`.
  if (n.negative && n.magnitude != 0) out.push_back('-');
  json::append_int(out, n.magnitude);
  out.push_back('`');
  return out;
}

std::string describe_number(const NumberToken& n) {
  if (n.is_integer) return describe_integer(n);
  std::string out = "floating point `";
  const double v = n.as_double();
  // Infinities are written by hand because append_double turns them into null, which would make no
  // sense in a message about a number.
  if (v == std::numeric_limits<double>::infinity())
    out.append("inf");
  else if (v == -std::numeric_limits<double>::infinity())
    out.append("-inf");
  else
    json::append_double(out, v);
  out.push_back('`');
  return out;
}

// Reads the value at the scanner (after white space) far enough to describe it
// in a message: scalars are read whole, an array or object only by its kind
// (the scanner then stays on its opening character).
Result<std::string> describe_value(Scanner& s) {
  auto kind = s.peek_kind();
  if (!kind) return fail_scan(std::move(kind.error()));
  switch (*kind) {
    // Containers are named without being read, so a message stays short however large the value
    // is. read_variant_name relies on the scanner staying put when it picks the offset to report.
    case ValueKind::Object:
      return std::string("map");
    case ValueKind::Array:
      return std::string("sequence");
    case ValueKind::String: {
      std::string text;
      if (auto r = s.read_string(text); !r) return fail_scan(std::move(r.error()));
      std::string out = "string \"";
      append_shown(out, text);
      out.push_back('"');
      return out;
    }
    case ValueKind::Number: {
      auto n = s.read_number();
      if (!n) return fail_scan(std::move(n.error()));
      return describe_number(*n);
    }
    case ValueKind::True:
    case ValueKind::False: {
      if (auto r = s.read_literal(*kind); !r) return fail_scan(std::move(r.error()));
      return std::string(*kind == ValueKind::True ? "boolean `true`" : "boolean `false`");
    }
    case ValueKind::Null:
      if (auto r = s.read_literal(*kind); !r) return fail_scan(std::move(r.error()));
      return std::string("null");
  }
  // Gives the function a result on every path, should a kind match none of the cases.
  return std::string("value");
}

// Field-level "invalid type" refusal; the value is consumed.
std::unexpected<Failure> wrong_type(Scanner& s, std::string_view expected) {
  auto described = describe_value(s);
  // If the value itself cannot be read, that failure goes out with its own offset in place of the
  // type message.
  if (!described) return std::unexpected(std::move(described.error()));
  return fail(fmt::format("invalid type: {}, expected {}", *described, expected));
}

// Joins the names in backquotes, so the driver commands come out as `DriverStatus`,
// `DetectInstalled`, `OpenWindowsUpdate`.
std::string names_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  // The name comes from the client and can be of any length or content, so it is escaped and cut.
  // The known names are constants and are printed as they are.
  append_shown(out, name);
  out.append("`, expected one of ");
  out.append(names_list(names));
  return out;
}

// ---------------------------------------------------------------- containers

// Walks the elements of a validated array.
class Elements {
 public:
  // On the opening "[".
  static Result<Elements> open(Scanner& s) {
    s.advance();
    s.skip_ws();
    // A frame may stop right after the bracket, so the end is checked before peek looks at a byte.
    if (s.at_end()) return fail_at("EOF while parsing a list", s.pos());
    Elements e;
    // An empty array has its "]" consumed here. Whether the list was empty or walked to its end,
    // has_next() being false thus means that the scanner is past the closing bracket.
    e.has_next_ = s.peek() != ']';
    if (!e.has_next_) s.advance();
    return e;
  }
  // Right after an element (the top-level array after the variant name).
  static Result<Elements> after_element(Scanner& s) {
    Elements e;
    // The separator after the name decides what follows. For ["Connect","S1"] the step passes the
    // comma and stops on "S1"; for ["StopSampling"] it passes the "]" and has_next() is false.
    if (auto r = e.step(s); !r) return std::unexpected(std::move(r.error()));
    return e;
  }
  bool has_next() const { return has_next_; }
  // After the current element was consumed.
  Result<void> step(Scanner& s) {
    auto more = s.next_or_close(']');
    if (!more) return fail_scan(std::move(more.error()));
    has_next_ = *more;
    // The field readers look at the first byte without skipping white space themselves, so the
    // scanner has to be left exactly on the next element.
    if (has_next_) s.skip_ws();
    return {};
  }
  // Skips the remaining elements and counts them.
  Result<std::size_t> skip_rest(Scanner& s) {
    // The count goes into the "invalid length" messages, so surplus elements are walked to the end
    // instead of being refused at the first one.
    std::size_t n = 0;
    while (has_next_) {
      if (auto r = s.skip_value(1); !r) return fail_scan(std::move(r.error()));
      ++n;
      if (auto r = step(s); !r) return std::unexpected(std::move(r.error()));
    }
    return n;
  }

 private:
  // True while the scanner stands on an element not yet read, false once the "]" has been passed.
  bool has_next_ = false;
};

// Walks the members of a validated object.
class Members {
 public:
  // On the opening "{".
  static Result<Members> open(Scanner& s) {
    s.advance();
    s.skip_ws();
    if (s.at_end()) return fail_at("EOF while parsing an object", s.pos());
    Members m;
    // As with arrays, the closing brace of an empty object is consumed at once, so callers find
    // the scanner behind the object whenever no member is left.
    m.has_next_ = s.peek() != '}';
    if (!m.has_next_) s.advance();
    return m;
  }
  bool has_next() const { return has_next_; }
  // Reads the next member's name and the ":"; the scanner is then on the value.
  Result<std::string_view> key(Scanner& s) {
    // In {1:2} open() sees something other than "}" and reports a member, so this is where a name
    // that is not a string gets refused.
    if (s.at_end() || s.peek() != '"') return fail_at("key must be a string", s.pos());
    bool escaped = false;
    auto raw = s.skip_string(&escaped);
    if (!raw) return fail_scan(std::move(raw.error()));
    // The scanner is just behind the closing quote, so one byte back is the quote itself.
    // scan_object reports a repeated "type" at this offset.
    key_end_ = s.pos() - 1;
    std::string_view name = *raw;
    // A name without escapes is returned as a view into the frame, with no copy. One with escapes
    // is decoded into buffer_, so the returned view holds only until the next call of key() and
    // while this object stays in place.
    if (escaped) {
      Scanner again(s.text(), static_cast<std::size_t>(raw->data() - s.text().data()) - 1);
      buffer_.clear();
      if (auto r = again.read_string(buffer_); !r) return fail_scan(std::move(r.error()));
      name = buffer_;
    }
    if (auto r = s.expect_colon(); !r) return fail_scan(std::move(r.error()));
    s.skip_ws();
    return name;
  }
  // Offset of the closing quote of the last name read.
  std::size_t key_end() const { return key_end_; }
  Result<void> step(Scanner& s) {
    auto more = s.next_or_close('}');
    if (!more) return fail_scan(std::move(more.error()));
    has_next_ = *more;
    if (has_next_) s.skip_ws();
    return {};
  }

 private:
  bool has_next_ = false;
  std::size_t key_end_ = 0;
  std::string buffer_;
};

// ---------------------------------------------------------------- scalar fields

Result<std::string> read_text(Scanner& s) {
  // A null is refused here as "invalid type: null, expected a string"; fields that allow null go
  // through read_optional_text.
  if (s.at_end() || s.peek() != '"') return wrong_type(s, "a string");
  std::string out;
  if (auto r = s.read_string(out); !r) return fail_scan(std::move(r.error()));
  return out;
}

Result<std::optional<std::string>> read_optional_text(Scanner& s) {
  // Among JSON values only null begins with "n", so one byte is enough to choose. The result is
  // the same empty optional that the field keeps when the member is missing.
  if (!s.at_end() && s.peek() == 'n') {
    if (auto r = s.read_literal(ValueKind::Null); !r) return fail_scan(std::move(r.error()));
    return std::optional<std::string>();
  }
  auto text = read_text(s);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The names used in refusals. No branch returns for a type outside these three, so reading another
// integer type needs a line of its own here.
template <typename T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
}

// Refuses in stages: a value that is no number, then a number with a fraction or exponent, then an
// integer outside T's range. As a u8, 1.0 is thus an "invalid type" although it is whole, while
// 256 is an "invalid value".
template <typename T>
Result<T> read_int(Scanner& s) {
  auto kind = s.peek_kind();
  if (!kind) return fail_scan(std::move(kind.error()));
  if (*kind != ValueKind::Number) return wrong_type(s, int_name<T>());
  auto n = s.read_number();
  if (!n) return fail_scan(std::move(n.error()));
  if (!n->is_integer) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_number(*n), int_name<T>()));
  }
  bool in_range;
  if (n->negative) {
    // The minimum is widened to 64 bits before it is negated, because its positive counterpart
    // does not fit T. For i16 the bound is 32768, so -32768 passes and -32769 does not. For
    // unsigned types the first test already fails.
    in_range = std::is_signed_v<T> &&
               n->magnitude <= static_cast<std::uint64_t>(
                                   -static_cast<std::int64_t>(std::numeric_limits<T>::min()));
    // Negative zero equals 0, so it is accepted for unsigned fields too.
    if (n->magnitude == 0) in_range = true;  // -0
  } else {
    in_range = n->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  if (!in_range) {
    return fail(fmt::format("invalid value: {}, expected {}", describe_integer(*n), int_name<T>()));
  }
  // Negated as a signed 64-bit value and narrowed afterwards: a magnitude of 32768 would not fit
  // an i16, but -32768 does. The range check above makes the narrowing lossless.
  if (n->negative) return static_cast<T>(-static_cast<std::int64_t>(n->magnitude));
  return static_cast<T>(n->magnitude);
}

// A list of at most `max_length` elements: a longer one is refused at its first
// element past the bound, before that element is read.
template <typename T, typename ReadElement>
Result<std::vector<T>> read_list(Scanner& s, ReadElement read_element,
                                 std::size_t max_length = std::numeric_limits<std::size_t>::max()) {
  if (s.at_end() || s.peek() != '[') return wrong_type(s, "a sequence");
  auto elements = Elements::open(s);
  if (!elements) return std::unexpected(std::move(elements.error()));
  std::vector<T> out;
  while (elements->has_next()) {
    // The test runs only while another element is waiting, so a list of exactly max_length passes.
    // With kMaxChannelModes the 257th entry is refused, and the offset points at its first byte.
    if (out.size() == max_length) {
      return fail_at(
          fmt::format("invalid length: more than {0} elements, expected at most {0}", max_length),
          s.pos());
    }
    auto element = read_element(s);
    // One bad element refuses the whole list; the elements read so far are dropped with the
    // vector.
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
    if (auto r = elements->step(s); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// The bound is 4194304 samples of two bytes each, so one list holds at most 8388608 bytes of
// samples. Within StartSampling the total over all sensors is limited as well, by read_sensors.
Result<std::vector<std::int16_t>> read_samples(Scanner& s) {
  return read_list<std::int16_t>(s, read_int<std::int16_t>, kMaxSamplesPerList);
}

// ---------------------------------------------------------------- records

// One field of a record: its name, whether it is required, and how to read its
// value into the record.
template <typename R>
struct Field {
  // Compared with the member name after its escapes are decoded. In the array form the name plays
  // no part, and the field's place in the table decides instead.
  std::string_view name;
  bool required;
  // A plain function pointer, so the lambdas that TAVO_FIELD makes must not capture anything.
  Result<void> (*read)(Scanner&, R&);
};

// Texts a record's refusals name.
struct RecordForms {
  std::string_view wrong_kind;  // "struct SensorStartCommand"
  std::string_view arity;       // "struct SensorStartCommand with 4 elements"
};

// Fills a record from an object with members in any order. Each name is looked up in the field
// table, whose reader stores the value straight into the record; a failure leaves the record half
// filled, and the callers then discard it.
template <typename R, std::size_t N>
Result<void> read_members(Scanner& s, R& record, const std::array<Field<R>, N>& fields) {
  auto members = Members::open(s);
  if (!members) return std::unexpected(std::move(members.error()));
  // One flag for each table entry, used both to refuse a second occurrence and to find required
  // fields that never came.
  std::array<bool, N> seen{};
  while (members->has_next()) {
    auto name = members->key(s);
    if (!name) return std::unexpected(std::move(name.error()));
    // A linear search is enough, as the longest table has five entries. Ending with i equal to N
    // means the record has no such field.
    std::size_t i = 0;
    while (i < N && fields[i].name != *name) ++i;
    if (i == N) {
      // The top-level "type" member also ends up here in pass 2: the object is walked again from
      // its opening brace, and no field table contains that name.
      if (auto r = s.skip_value(1); !r) return fail_scan(std::move(r.error()));
    } else {
      // Refused before the second value is read, so the first is not overwritten. Repeated unknown
      // names are not tracked and pass.
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", fields[i].name));
      seen[i] = true;
      if (auto r = fields[i].read(s, record); !r) return r;
    }
    if (auto r = members->step(s); !r) return r;
  }
  // Runs after the last member, because a required one may come at any place. If several are
  // missing, the message names the first in table order, not in the order of the text.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return fail(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return {};
}

// Fills a record from array elements, the first element going to the first field and so on.
// `elements` may already be past a variant name, so the counts cover the field values only.
template <typename R, std::size_t N>
Result<void> read_elements(Scanner& s, Elements& elements, R& record,
                           const std::array<Field<R>, N>& fields, std::string_view arity) {
  std::size_t read = 0;
  for (; read < N && elements.has_next(); ++read) {
    if (auto r = fields[read].read(s, record); !r) return r;
    if (auto r = elements.step(s); !r) return r;
  }
  // Looking at the first unfilled field is enough because every table lists its optional fields
  // last; a required field added behind an optional one would go unnoticed here. For a
  // SensorStartCommand, ["S1",1000] stops at device_mode and passes, while ["S1"] stops at
  // sample_period_us and gives "invalid length 1".
  if (read < N && fields[read].required) {
    return fail(fmt::format("invalid length {}, expected {}", read, arity));
  }
  if (elements.has_next()) {
    auto extra = elements.skip_rest(s);
    if (!extra) return std::unexpected(std::move(extra.error()));
    // The message gives the full length: six values for a record of four fields read 4, skip 2 and
    // report 6.
    return fail(fmt::format("invalid length {}, expected {}", read + *extra, arity));
  }
  return {};
}

// A nested record given as an object or as an array of its field values.
template <typename R, std::size_t N>
Result<R> read_record(Scanner& s, const std::array<Field<R>, N>& fields, const RecordForms& forms) {
  // Value-initialised, so optional fields that the text leaves out keep their defaults.
  R record{};
  if (!s.at_end() && s.peek() == '{') {
    if (auto r = read_members(s, record, fields); !r) return std::unexpected(std::move(r.error()));
    return record;
  }
  if (!s.at_end() && s.peek() == '[') {
    auto elements = Elements::open(s);
    if (!elements) return std::unexpected(std::move(elements.error()));
    if (auto r = read_elements(s, *elements, record, fields, forms.arity); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return record;
  }
  // Anything but an object or array is refused, null included. Fields that may be null have to
  // check for it before they call this function.
  return wrong_type(s, forms.wrong_kind);
}

// Field readers: `FIELD(Record, member, reader)` stores reader's result in the member.
#define TAVO_FIELD(Record, member, required, reader)                    \
  Field<Record> {                                                       \
#member, required, [](Scanner& s, Record& r) -> Result<void> {        \
      auto value = reader(s);                                             \
      if (!value) return std::unexpected(std::move(value.error()));       \
      r.member = std::move(*value);                                       \
      return {};                                                          \
    } \
  }

Result<ChannelMode> read_channel_mode(Scanner& s) {
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe. The order of the entries is also the order of the array form: channel,
  // gain_id, ac_coupling.
  static const std::array<Field<ChannelMode>, 3> fields = {
      TAVO_FIELD(ChannelMode, channel, true, read_int<std::uint8_t>),
      TAVO_FIELD(ChannelMode, gain_id, true, read_text),
      TAVO_FIELD(ChannelMode, ac_coupling, false, read_optional_text),
  };
  return read_record(s, fields, {"struct ChannelMode", "struct ChannelMode with 3 elements"});
}

Result<std::optional<std::vector<ChannelMode>>> read_device_mode(Scanner& s) {
  // Null gives an empty optional, whereas [] gives an optional that holds an empty list. The two
  // stay distinct in the command.
  if (!s.at_end() && s.peek() == 'n') {
    if (auto r = s.read_literal(ValueKind::Null); !r) return fail_scan(std::move(r.error()));
    return std::optional<std::vector<ChannelMode>>();
  }
  auto list = read_list<ChannelMode>(s, read_channel_mode, kMaxChannelModes);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<std::vector<ChannelMode>>(std::move(*list));
}

Result<StartAnalogOutChannel> read_analog_out_channel(Scanner& s) {
  // All five fields are required, so the array form needs exactly five values. The samples go
  // through read_samples and have its length bound.
  static const std::array<Field<StartAnalogOutChannel>, 5> fields = {
      TAVO_FIELD(StartAnalogOutChannel, channel, true, read_int<std::uint8_t>),
      TAVO_FIELD(StartAnalogOutChannel, sampler_interval, true, read_int<std::uint32_t>),
      TAVO_FIELD(StartAnalogOutChannel, samples, true, read_samples),
      TAVO_FIELD(StartAnalogOutChannel, gain_id, true, read_int<std::uint8_t>),
      TAVO_FIELD(StartAnalogOutChannel, samples_generation, true, read_int<std::uint32_t>),
  };
  return read_record(
      s, fields, {"struct StartAnalogOutChannel", "struct StartAnalogOutChannel with 5 elements"});
}

Result<std::optional<StartAnalogOutChannel>> read_optional_analog_out(Scanner& s) {
  // Null has to be caught here, since read_record would refuse it as a wrong type.
  if (!s.at_end() && s.peek() == 'n') {
    if (auto r = s.read_literal(ValueKind::Null); !r) return fail_scan(std::move(r.error()));
    return std::optional<StartAnalogOutChannel>();
  }
  auto channel = read_analog_out_channel(s);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return std::optional<StartAnalogOutChannel>(std::move(*channel));
}

Result<SensorStartCommand> read_sensor_start(Scanner& s) {
  // The last two fields are optional, so an entry with just a serial number and a period is
  // complete. Either of the two may also be given as null.
  static const std::array<Field<SensorStartCommand>, 4> fields = {
      TAVO_FIELD(SensorStartCommand, serial_number, true, read_text),
      TAVO_FIELD(SensorStartCommand, sample_period_us, true, read_int<std::uint32_t>),
      TAVO_FIELD(SensorStartCommand, device_mode, false, read_device_mode),
      TAVO_FIELD(SensorStartCommand, analog_out_channel, false, read_optional_analog_out),
  };
  return read_record(s, fields,
                     {"struct SensorStartCommand", "struct SensorStartCommand with 4 elements"});
}

// The memory a sensor entry holds (roughly: its records, texts and samples).
std::size_t held_bytes(const SensorStartCommand& sensor) {
  // sizeof already covers the analogue output record, which the optional stores in place, so only
  // its samples are added further down. Sizes are counted, not capacities, so spare room in
  // strings and vectors is left out.
  std::size_t bytes = sizeof(SensorStartCommand) + sensor.serial_number.size();
  if (sensor.device_mode) {
    for (const auto& mode : *sensor.device_mode)
      bytes += sizeof(ChannelMode) + mode.gain_id.size() + mode.ac_coupling.value_or("").size();
  }
  if (sensor.analog_out_channel)
    bytes += sensor.analog_out_channel->samples.size() * sizeof(std::int16_t);
  return bytes;
}

Result<std::vector<SensorStartCommand>> read_sensors(Scanner& s) {
  // Running total over all entries of this one list. The lambda refers to it, which works because
  // read_list has finished with the lambda before this function returns.
  std::size_t held = 0;
  auto read_bounded = [&held](Scanner& scanner) -> Result<SensorStartCommand> {
    // Kept from before the entry is read, so the refusal points at the start of the sensor that
    // went over the limit and not behind it.
    const std::size_t at = scanner.pos();
    auto sensor = read_sensor_start(scanner);
    if (!sensor) return sensor;
    held += held_bytes(*sensor);
    // Checked after each entry, so the one that crosses the limit has been built by then. Two
    // sensors with 4194304 samples each hold 16777216 bytes in samples alone, which is the whole
    // limit; their records push the total over it and the second is refused.
    if (held > kMaxStartSamplingBytes) {
      return fail_at(fmt::format("invalid length: the sensors hold more than {} bytes",
                                 kMaxStartSamplingBytes),
                     at);
    }
    return sensor;
  };
  return read_list<SensorStartCommand>(s, read_bounded, kMaxStartSensors);
}

// ---------------------------------------------------------------- DriverCommand

constexpr std::array<std::string_view, 3> kDriverCommandNames = {"DriverStatus", "DetectInstalled",
                                                                 "OpenWindowsUpdate"};

// The variant of a DriverCommand: its name, or its index as an unsigned integer.
Result<DriverCommand> read_driver_variant(Scanner& s) {
  auto kind = s.peek_kind();
  if (!kind) return fail_scan(std::move(kind.error()));
  if (*kind == ValueKind::String) {
    std::string name;
    if (auto r = s.read_string(name); !r) return fail_scan(std::move(r.error()));
    // The position in the name table is cast to the enum, so the names must stay in the order of
    // the DriverCommand values. "DetectInstalled" is found at 1 and becomes the value 1.
    for (std::size_t i = 0; i < kDriverCommandNames.size(); ++i) {
      if (name == kDriverCommandNames[i]) return static_cast<DriverCommand>(i);
    }
    return fail(unknown_variant(name, kDriverCommandNames));
  }
  if (*kind == ValueKind::Number) {
    auto n = s.read_number();
    if (!n) return fail_scan(std::move(n.error()));
    // Indices 0, 1 and 2 are accepted, as is -0. A 3 or more is an "invalid value" that names the
    // allowed range, while 1.0 and -1 are an "invalid type".
    if (n->is_integer && (!n->negative || n->magnitude == 0)) {
      if (n->magnitude < kDriverCommandNames.size()) {
        return static_cast<DriverCommand>(n->magnitude);
      }
      // The 3 in this text is written by hand and has to follow the size of kDriverCommandNames if
      // a command is added.
      return fail(fmt::format("invalid value: {}, expected variant index 0 <= i < 3",
                              describe_integer(*n)));
    }
    return fail(fmt::format("invalid type: {}, expected variant identifier", describe_number(*n)));
  }
  return wrong_type(s, "variant identifier");
}

// Accepts {"type":"DriverStatus"} or ["DriverStatus"]. A bare "DriverStatus" is refused by the
// last line, although it would name a command.
Result<DriverCommand> read_driver_command(Scanner& s) {
  if (!s.at_end() && s.peek() == '{') {
    auto members = Members::open(s);
    if (!members) return std::unexpected(std::move(members.error()));
    std::optional<DriverCommand> variant;
    while (members->has_next()) {
      auto name = members->key(s);
      if (!name) return std::unexpected(std::move(name.error()));
      if (*name == "type") {
        // Refused as soon as the second "type" turns up, before its value is looked at.
        if (variant) return fail("duplicate field `type`");
        auto v = read_driver_variant(s);
        if (!v) return std::unexpected(std::move(v.error()));
        variant = *v;
      } else if (auto r = s.skip_value(1); !r) {
        return fail_scan(std::move(r.error()));
      }
      if (auto r = members->step(s); !r) return std::unexpected(std::move(r.error()));
    }
    if (!variant) return fail("missing field `type`");
    return *variant;
  }
  if (!s.at_end() && s.peek() == '[') {
    auto elements = Elements::open(s);
    if (!elements) return std::unexpected(std::move(elements.error()));
    if (!elements->has_next()) return fail("missing field `type`");
    auto variant = read_driver_variant(s);
    if (!variant) return std::unexpected(std::move(variant.error()));
    if (auto r = elements->step(s); !r) return std::unexpected(std::move(r.error()));
    // Other members of the object form are ignored, but extra elements in the array form are
    // counted and refused: ["DriverStatus",1] gives "invalid length 1", as the name itself is not
    // counted.
    auto extra = elements->skip_rest(s);
    if (!extra) return std::unexpected(std::move(extra.error()));
    if (*extra > 0) {
      return fail(fmt::format("invalid length {}, expected unit variant DriverCommand::{}", *extra,
                              driver_command_name(*variant)));
    }
    return *variant;
  }
  return wrong_type(s, "internally tagged enum DriverCommand");
}

// ---------------------------------------------------------------- variants

// How to read the fields of one Command variant from the members or elements
// that follow its name.
struct VariantReader {
  // Reads from the top-level object (scanner on its "{").
  Result<Command> (*from_members)(Scanner&);
  // Reads from the elements after the name.
  Result<Command> (*from_elements)(Scanner&, Elements&);
};

// Builds an empty V just to get its index in Command::Variant, and uses that to look up the name.
// kCommandNames must therefore keep the order of the alternatives.
template <typename V>
constexpr std::string_view variant_name() {
  return kCommandNames[Command::Variant(V{}).index()];
}

// Readers for a command without fields. The object form ignores whatever else it contains, so
// {"type":"StopSampling","x":1} is accepted, but ["StopSampling",1] is refused with "invalid
// length 1".
template <typename V>
VariantReader unit_variant() {
  return {
      [](Scanner& s) -> Result<Command> {
        // The scanner is on the opening brace, so this passes over the entire object, name
        // included. Pass 1 has already found the variant in it.
        if (auto r = s.skip_value(0); !r) return fail_scan(std::move(r.error()));
        return Command{V{}};
      },
      [](Scanner& s, Elements& elements) -> Result<Command> {
        auto extra = elements.skip_rest(s);
        if (!extra) return std::unexpected(std::move(extra.error()));
        if (*extra > 0) {
          return fail(fmt::format("invalid length {}, expected unit variant Command::{}", *extra,
                                  variant_name<V>()));
        }
        return Command{V{}};
      },
  };
}

// Declared here without bodies; each TAVO_STRUCT_VARIANT below defines both functions for one
// command. An N that differs from the one used in variant_readers therefore leaves the functions
// undefined and the program does not link.
template <typename V, std::size_t N>
struct StructVariant {
  static const std::array<Field<V>, N>& fields();
  static std::string_view arity();
};

// Both forms use the same field table, so a field added to it is known to the object form by name
// and to the array form by position.
template <typename V, std::size_t N>
VariantReader struct_variant() {
  return {
      [](Scanner& s) -> Result<Command> {
        V value{};
        if (auto r = read_members(s, value, StructVariant<V, N>::fields()); !r) {
          return std::unexpected(std::move(r.error()));
        }
        return Command{std::move(value)};
      },
      [](Scanner& s, Elements& elements) -> Result<Command> {
        V value{};
        if (auto r = read_elements(s, elements, value, StructVariant<V, N>::fields(),
                                   StructVariant<V, N>::arity());
            !r) {
          return std::unexpected(std::move(r.error()));
        }
        return Command{std::move(value)};
      },
  };
}

// N must equal the number of fields listed. Too small does not compile, but too large compiles and
// leaves entries with a null `read` pointer, which the array form would call. ARITY is a separate
// text and has to be changed together with N.
#define TAVO_STRUCT_VARIANT(V, N, ARITY, ...)                                      \
  template <>                                                                      \
  const std::array<Field<Command::V>, N>& StructVariant<Command::V, N>::fields() { \
    static const std::array<Field<Command::V>, N> f = {__VA_ARGS__};               \
    return f;                                                                      \
  }                                                                                \
  template <>                                                                      \
  std::string_view StructVariant<Command::V, N>::arity() {                         \
    return "struct variant Command::" #V " with " ARITY;                           \
  }

// The fields of each command stand in the order of its array form, so
// ["ConfigureDevice","S1",1000] sets serial_number and sample_period_us and leaves device_mode
// empty. For the three commands whose serial number is optional, a missing value and null give the
// same result.
TAVO_STRUCT_VARIANT(CloseDevice, 1, "1 element",
                    TAVO_FIELD(Command::CloseDevice, serial_number, true, read_text))
TAVO_STRUCT_VARIANT(Connect, 1, "1 element",
                    TAVO_FIELD(Command::Connect, serial_number, true, read_text))
TAVO_STRUCT_VARIANT(StartSampling, 1, "1 element",
                    TAVO_FIELD(Command::StartSampling, sensors, true, read_sensors))
TAVO_STRUCT_VARIANT(ConfigureDevice, 3, "3 elements",
                    TAVO_FIELD(Command::ConfigureDevice, serial_number, true, read_text),
                    TAVO_FIELD(Command::ConfigureDevice, sample_period_us, true,
                               read_int<std::uint32_t>),
                    TAVO_FIELD(Command::ConfigureDevice, device_mode, false, read_optional_text))
TAVO_STRUCT_VARIANT(RestartDevice, 1, "1 element",
                    TAVO_FIELD(Command::RestartDevice, serial_number, true, read_text))
TAVO_STRUCT_VARIANT(Drivers, 1, "1 element",
                    TAVO_FIELD(Command::Drivers, command, true, read_driver_command))
TAVO_STRUCT_VARIANT(ZeroInputs, 1, "1 element",
                    TAVO_FIELD(Command::ZeroInputs, serial_number, true, read_text))
TAVO_STRUCT_VARIANT(AnalogOutSamples, 4, "4 elements",
                    TAVO_FIELD(Command::AnalogOutSamples, serial_number, true, read_text),
                    TAVO_FIELD(Command::AnalogOutSamples, channel, true, read_int<std::uint8_t>),
                    TAVO_FIELD(Command::AnalogOutSamples, samples, true, read_samples),
                    TAVO_FIELD(Command::AnalogOutSamples, samples_generation, true,
                               read_int<std::uint32_t>))
TAVO_STRUCT_VARIANT(Stimulate, 4, "4 elements",
                    TAVO_FIELD(Command::Stimulate, serial_number, true, read_text),
                    TAVO_FIELD(Command::Stimulate, channel, true, read_int<std::uint8_t>),
                    TAVO_FIELD(Command::Stimulate, samples, true, read_samples),
                    TAVO_FIELD(Command::Stimulate, samples_generation, true,
                               read_int<std::uint32_t>))
TAVO_STRUCT_VARIANT(GoDirectModesInfo, 1, "1 element",
                    TAVO_FIELD(Command::GoDirectModesInfo, serial_number, true, read_text))
TAVO_STRUCT_VARIANT(SpecCalibrate, 1, "1 element",
                    TAVO_FIELD(Command::SpecCalibrate, serial_number, false, read_optional_text))
TAVO_STRUCT_VARIANT(SpecWarmupStatus, 1, "1 element",
                    TAVO_FIELD(Command::SpecWarmupStatus, serial_number, false, read_optional_text))
TAVO_STRUCT_VARIANT(TakeDarkSample, 1, "1 element",
                    TAVO_FIELD(Command::TakeDarkSample, serial_number, false, read_optional_text))

#undef TAVO_STRUCT_VARIANT
#undef TAVO_FIELD

const std::array<VariantReader, 20>& variant_readers() {
  // Indexed with the position of the name in kCommandNames, so both lists must have the same
  // order. "Connect" is at 2 and picks the third entry. Swapping two entries would still compile
  // but would build the wrong command.
  static const std::array<VariantReader, 20> readers = {
      unit_variant<Command::CloseDevices>(),
      struct_variant<Command::CloseDevice, 1>(),
      struct_variant<Command::Connect, 1>(),
      struct_variant<Command::StartSampling, 1>(),
      unit_variant<Command::StopSampling>(),
      unit_variant<Command::DevicesInfo>(),
      unit_variant<Command::CheckStatus>(),
      struct_variant<Command::ConfigureDevice, 3>(),
      struct_variant<Command::RestartDevice, 1>(),
      unit_variant<Command::TAVoExit>(),
      unit_variant<Command::UpdateFirmware>(),
      struct_variant<Command::Drivers, 1>(),
      struct_variant<Command::ZeroInputs, 1>(),
      unit_variant<Command::TavoVersion>(),
      struct_variant<Command::AnalogOutSamples, 4>(),
      struct_variant<Command::Stimulate, 4>(),
      struct_variant<Command::GoDirectModesInfo, 1>(),
      struct_variant<Command::SpecCalibrate, 1>(),
      struct_variant<Command::SpecWarmupStatus, 1>(),
      struct_variant<Command::TakeDarkSample, 1>(),
  };
  return readers;
}

// ---------------------------------------------------------------- the frame

// Reads the variant name at the scanner: a string equal to one of the twenty names.
Result<std::size_t> read_variant_name(Scanner& s) {
  auto kind = s.peek_kind();
  if (!kind) return fail_scan(std::move(kind.error()));
  if (*kind == ValueKind::String) {
    std::string name;
    if (auto r = s.read_string(name); !r) return fail_scan(std::move(r.error()));
    for (std::size_t i = 0; i < std::size(kCommandNames); ++i) {
      // The match is exact, upper and lower case included, and the returned index serves as the
      // key into variant_readers.
      if (name == kCommandNames[i]) return i;
    }
    // The offset is that of the closing quote, as read_string has just passed it.
    return fail_at(unknown_variant(name, kCommandNames), s.pos() - 1);
  }
  // describe_value leaves the scanner on a container's opening character but moves it behind a
  // scalar, hence the two offsets below. In {"type":12} the number fills bytes 8 and 9, the
  // scanner ends at 10 and the refusal points at 9.
  const bool container = *kind == ValueKind::Object || *kind == ValueKind::Array;
  auto described = describe_value(s);
  if (!described) return std::unexpected(std::move(described.error()));
  return fail_at(fmt::format("invalid type: {}, expected variant identifier", *described),
                 container ? s.pos() : s.pos() - 1);
}

// Pass 1 of the object form: validates it and finds the variant. The scanner
// ends after the closing "}".
Result<std::size_t> scan_object(Scanner& s) {
  auto members = Members::open(s);
  if (!members) return std::unexpected(std::move(members.error()));
  std::optional<std::size_t> variant;
  while (members->has_next()) {
    auto name = members->key(s);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == "type") {
      // Reported at the closing quote of the second "type", before its value is read.
      if (variant) return fail_at("duplicate field `type`", members->key_end());
      // The name is checked at the place where it stands, so an unknown command is refused even if
      // the text behind it is broken too. Earlier members have been validated by then.
      auto v = read_variant_name(s);
      if (!v) return std::unexpected(std::move(v.error()));
      variant = *v;
    } else if (auto r = s.skip_value(1); !r) {
      return fail_scan(std::move(r.error()));
    }
    if (auto r = members->step(s); !r) return std::unexpected(std::move(r.error()));
  }
  // The closing brace has been consumed, so one byte back is the brace itself: for {} the scanner
  // is at 2 and the offset is 1.
  if (!variant) return fail_at("missing field `type`", s.pos() - 1);
  return *variant;
}

// Pass 1 of the array form: validates it and reads the variant name. The scanner
// ends after the closing "]"; `after_name` is where the name ended.
Result<std::size_t> scan_array(Scanner& s, std::size_t& after_name) {
  auto elements = Elements::open(s);
  if (!elements) return std::unexpected(std::move(elements.error()));
  if (!elements->has_next()) return fail_at("missing field `type`", s.pos() - 1);
  auto variant = read_variant_name(s);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // Has to be taken before the step below passes the comma or bracket, because pass 2 starts at
  // this place and makes that step again through Elements::after_element.
  after_name = s.pos();
  if (auto r = elements->step(s); !r) return std::unexpected(std::move(r.error()));
  // The values are only checked for syntax here. Their number and types are judged in pass 2, once
  // the variant's field table is in use.
  while (elements->has_next()) {
    if (auto r = s.skip_value(1); !r) return fail_scan(std::move(r.error()));
    if (auto r = elements->step(s); !r) return std::unexpected(std::move(r.error()));
  }
  return *variant;
}

Result<Command> read_frame(std::string_view text) {
  Scanner s(text);
  s.skip_ws();
  auto kind = s.peek_kind();
  if (!kind) return fail_scan(std::move(kind.error()));
  // Where the opening character stands after leading white space, so that pass 2 of the object
  // form can start on it.
  const std::size_t start = s.pos();
  // Only gives the variable a first value; both branches that go on past the if chain replace it.
  Result<Command> command = fail("");
  if (*kind == ValueKind::Object) {
    auto variant = scan_object(s);
    if (!variant) return std::unexpected(std::move(variant.error()));
    // Pass 2 gets its own scanner, so `s` stays behind the frame's value for the check on trailing
    // characters at the end.
    Scanner fields(text, start);
    command = variant_readers()[*variant].from_members(fields);
  } else if (*kind == ValueKind::Array) {
    std::size_t after_name = 0;
    auto variant = scan_array(s, after_name);
    if (!variant) return std::unexpected(std::move(variant.error()));
    // Starts behind the name, which is therefore not read a second time; the step in after_element
    // then moves to the first field value.
    Scanner fields(text, after_name);
    auto elements = Elements::after_element(fields);
    if (!elements) return std::unexpected(std::move(elements.error()));
    command = variant_readers()[*variant].from_elements(fields, *elements);
  } else {
    // Only scalars get this far, and describe_value consumes them, so one byte back is the last
    // byte of the value.
    auto described = describe_value(s);
    if (!described) return std::unexpected(std::move(described.error()));
    return fail_at(
        fmt::format("invalid type: {}, expected internally tagged enum Command", *described),
        s.pos() - 1);
  }
  // Comes before the check for trailing text, so a bad field is reported first: {"type":"Connect"}
  // x is refused for its missing serial_number, not for the x.
  if (!command) return command;
  s.skip_ws();
  if (!s.at_end()) return fail_at("trailing characters", s.pos());
  return command;
}

}  // namespace

std::string_view driver_command_name(DriverCommand command) {
  const auto i = static_cast<std::size_t>(command);
  // A value outside the enum gets the first name instead of reading past the table.
  return i < kDriverCommandNames.size() ? kDriverCommandNames[i] : "DriverStatus";
}

std::expected<Command, CommandReadError> Command::deserialize(std::string_view text) {
  auto command = read_frame(text);
  if (command) return std::move(*command);
  Failure& f = command.error();
  // The message is moved out of the failure. Line and column start at 0 and stay so for problems
  // in a field.
  CommandReadError error{std::move(f.message), 0, 0};
  if (f.offset) {
    // Line and column are worked out from the byte offset only when a frame is refused, so
    // accepted frames spend no time on counting lines.
    const auto position = json::position_of(text, *f.offset);
    error.line = position.line;
    error.column = position.column;
    error.message += fmt::format(" at line {} column {}", position.line, position.column);
  }
  return std::unexpected(std::move(error));
}

}  // namespace tavo::protocol
