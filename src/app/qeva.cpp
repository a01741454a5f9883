/*
 * Asks the local data service for its application information over HTTPS and, when the answer
 * calls for it, has the service's controller restart it. check_at_startup leads the way:
 * get_app_info fetches and parses the reply, then the installed flag and the version decide, and
 * the caller's callback starts the restart. Parsing moves one scanner forward through the text;
 * each reader leaves it behind what it consumed, and the first failure ends the parse without a
 * result. No state is kept between calls.
 */
#include "app/qeva.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "protocol/json_scanner.h"
#include "util/log.h"

namespace tavo::app::qeva {

namespace {

namespace json = protocol::json;

using Flag = std::optional<bool>;

// Reads true, false or null at the scanner's position into `flag`.
bool read_flag(json::Scanner& scanner, Flag& flag) {
  auto kind = scanner.peek_kind();
  if (!kind) return false;
  if (*kind != json::ValueKind::True && *kind != json::ValueKind::False &&
      *kind != json::ValueKind::Null)
    return false;
  if (!scanner.read_literal(*kind)) return false;
  // Null leaves the flag empty, meaning unknown. `flag` is touched only after the literal was
  // read, so a failure leaves it unchanged.
  flag.reset();
  if (*kind != json::ValueKind::Null) flag = *kind == json::ValueKind::True;
  return true;
}

// Serves member names as well as values; another kind of value and a broken string both give none.
std::optional<std::string> read_text(json::Scanner& scanner) {
  auto kind = scanner.peek_kind();
  if (!kind || *kind != json::ValueKind::String) return std::nullopt;
  std::string text;
  if (!scanner.read_string(text)) return std::nullopt;
  return text;
}

std::optional<QevaAppInfo> read_object(json::Scanner& scanner) {
  // The caller has already seen an object here, so the brace is passed over without a check.
  scanner.advance();  // '{'
  std::optional<std::string> version;
  // Needed beside `flag`, since null leaves that empty: without it, a null followed by a second
  // "kySamplingAppInstalled" would go unnoticed.
  bool flag_seen = false;
  Flag flag;
  scanner.skip_ws();
  // Handled apart from the loop, which expects a member name at the start of each round.
  if (!scanner.at_end() && scanner.peek() == '}') {
    scanner.advance();
    return std::nullopt;  // "version" is required
  }
  for (;;) {
    scanner.skip_ws();
    auto name = read_text(scanner);
    if (!name || !scanner.expect_colon()) return std::nullopt;
    scanner.skip_ws();
    if (*name == "version") {
      // A version that was read is never empty as an optional, so it serves as its own mark for a
      // repeat.
      if (version) return std::nullopt;
      version = read_text(scanner);
      if (!version) return std::nullopt;
    } else if (*name == "kySamplingAppInstalled") {
      if (flag_seen) return std::nullopt;
      flag_seen = true;
      if (!read_flag(scanner, flag)) return std::nullopt;
    } else if (!scanner.skip_value(1)) {
      return std::nullopt;
    }
    // True after a comma, false after the closing brace. A comma just before the brace is refused,
    // because the next round finds no name.
    auto more = scanner.next_or_close('}');
    if (!more) return std::nullopt;
    if (!*more) break;
  }
  if (!version) return std::nullopt;
  return QevaAppInfo{std::move(*version), flag};
}

std::optional<QevaAppInfo> read_array(json::Scanner& scanner) {
  scanner.advance();  // '['
  scanner.skip_ws();
  auto version = read_text(scanner);
  if (!version) return std::nullopt;
  auto more = scanner.next_or_close(']');
  // A close here means a single element, as in ["1.2.3"], and the flag may be null but not left
  // out.
  if (!more || !*more) return std::nullopt;
  scanner.skip_ws();
  Flag flag;
  if (!read_flag(scanner, flag)) return std::nullopt;
  more = scanner.next_or_close(']');
  if (!more || *more) return std::nullopt;  // exactly two elements
  return QevaAppInfo{std::move(*version), flag};
}

}  // namespace

std::optional<QevaAppInfo> parse_app_info(std::string_view text) {
  json::Scanner scanner(text);
  scanner.skip_ws();
  auto kind = scanner.peek_kind();
  if (!kind) return std::nullopt;
  std::optional<QevaAppInfo> info;
  // Other kinds, such as a bare string or number, leave `info` empty and are refused below.
  if (*kind == json::ValueKind::Object) {
    info = read_object(scanner);
  } else if (*kind == json::ValueKind::Array) {
    info = read_array(scanner);
  }
  if (!info) return std::nullopt;
  scanner.skip_ws();
  // Only white space may follow the value: {"version": "1"} x is refused.
  if (!scanner.at_end()) return std::nullopt;
  return info;
}

std::optional<Version> parse_version(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  // Without later white space find_first_of gives npos, and substr keeps the rest: "  1.13.2  rc"
  // and "1.13.2" both give "1.13.2".
  text = text.substr(0, text.find_first_of(kSpace));

  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const auto part = text.substr(0, dot);
    // Refuses empty parts, as in "1..1", and signs or letters, so from_chars sees digits only.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // With digits only, what can still fail is the range: 18446744073709551616 is 2^64, one more
    // than the type holds.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return Version{parts[0], parts[1], parts[2]};
}

// An unreadable version counts as too old but logs nothing; the Info line is for a version that
// was understood.
bool check_version(const QevaAppInfo& info) {
  const auto version = parse_version(info.version);
  if (!version) return false;
  // Compares major, then minor, then patch as numbers, so 1.14.0 passes and 0.99.99 does not.
  if (*version >= kMinimumVersion) return true;
  TAVO_INFO("QEVA dataservice version {}.{}.{} is less than the minimum required version {}.{}.{}",
            version->major, version->minor, version->patch, kMinimumVersion.major,
            kMinimumVersion.minor, kMinimumVersion.patch);
  return false;
}

// The host goes in as it stands, so an IPv6 address has to bring its own brackets.
std::string Endpoints::info_url() const {
  return fmt::format("https://{}:{}/v/1/api/app-info", host, info_port);
}

std::string Endpoints::restart_url() const {
  return fmt::format("https://{}:{}/v/1/api/restart-dataservice", host, restart_port);
}

Endpoints endpoints_from_env() {
  Endpoints endpoints;
  // A variable that is set but empty counts as not set, and "localhost" stays.
  if (const char* host = std::getenv("TAVO_DATA_SERVICE_HOST"); host && host[0] != '\0')
    endpoints.host = host;
  return endpoints;
}

ClientFactory default_client_factory() {
  return [] { return shared::create_http_client(); };
}

std::optional<QevaAppInfo> get_app_info(const Endpoints& endpoints,
                                        const ClientFactory& make_client) {
  auto client = make_client();
  // Failing to make a client or to get any reply is silent; only a reply with another status
  // leaves an Info line.
  if (!client) return std::nullopt;
  auto response = (*client)->get(endpoints.info_url());
  if (!response) return std::nullopt;
  if (response->status != 200) {
    TAVO_INFO("QEVA dataservice not running: {}", response->status);
    return std::nullopt;
  }
  return parse_app_info(response->body);
}

std::expected<void, std::string> restart_dataservice(const Endpoints& endpoints,
                                                     const ClientFactory& make_client) {
  auto client = make_client();
  if (!client) return std::unexpected(std::string("Failed to create http client"));
  auto response = (*client)->post(endpoints.restart_url(), "");
  // Hands on the client's own error text, while a reply other than 200, even another 2xx, gets the
  // message below.
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return std::unexpected(fmt::format(
        "QEVA controller service not running or errored, unable to restart QEVA, Status: {}",
        response->status));
  TAVO_INFO("Restarted QEVA dataservice");
  return {};
}

// The arguments are references, so a thread running this has to keep both alive until it returns.
void restart_and_log(const Endpoints& endpoints, const ClientFactory& make_client) {
  if (auto done = restart_dataservice(endpoints, make_client); !done)
    TAVO_ERROR("Failed to check and restart QEVA: {}", done.error());
}

bool check_at_startup(const Endpoints& endpoints, const ClientFactory& make_client,
                      const std::function<void()>& start_restart) {
  const auto info = get_app_info(endpoints, make_client);
  if (!info) return false;
  // An empty optional is not equal to true, so unknown and false both go on to the version check.
  if (info->ky_sampling_app_installed == true) {
    TAVO_INFO(
        "QEVA dataservice is already running and knows TAVo is installed, no need to restart");
    return false;
  }
  if (!check_version(*info)) return false;
  // The result says that the restart was started, not that it worked; a failure shows up only in
  // the log.
  start_restart();
  return true;
}

}  // namespace tavo::app::qeva
