/*
 * Turns the comma-separated server list of --rpc into host and port pairs, and a pair back into
 * text. The list is cut at its commas, and one parser splits, checks and words the error for each
 * piece. The first bad entry ends the parse, so the caller gets the whole list or a single
 * message.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "hardware/rpc/rpc_machines.hpp"
#include "hardware/unsigned_decimal.hpp"

namespace quenrith::hardware {
namespace {

// A sign is not a digit, so "+80" and "-1" never reach parse_u32.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A host name or an IPv4 address: letters, digits, dots, hyphens and underscores, as resolvers
// take them; anything else (spaces, slashes, a scheme) is a mistyped entry, not a host.
bool plain_host(std::string_view host) {
  // True for an empty host, so the caller rules that out first.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// An IPv6 address, with a link-local one's zone ("fe80::1%eth0") allowed after it.
bool ipv6_address(std::string_view host) {
  // inet_pton takes no zone and needs a terminated string, hence the copy cut at '%'.
  const std::string address_part(host.substr(0, host.find('%')));
  in6_addr address{};
  return ::inet_pton(AF_INET6, address_part.c_str(), &address) == 1;
}

core::Result<RpcEndpoint> parse_entry(std::string_view entry) {
  const auto wrong = [&](std::string_view what) { return core::fail(fmt::format("--rpc {}: {}", entry, what)); };
  std::string_view host;
  std::string_view port;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return wrong("an IPv6 address opened with [ is never closed with ]");
    host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.starts_with(':')) return wrong("no port after the address (HOST:PORT)");
    port = rest.substr(1);
    if (host.empty()) return wrong("no host");
    if (!ipv6_address(host)) return wrong(fmt::format("{} is not an IPv6 address", host));
  } else {
    // Splitting at the last colon exposes a bare IPv6 address: "::1:50052" leaves the host "::1",
    // whose own colons lead to the advice about brackets.
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return wrong("no port (HOST:PORT)");
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return wrong("an IPv6 address goes in brackets: [ADDRESS]:PORT");
    if (host.empty()) return wrong("no host");
    if (!plain_host(host)) return wrong(fmt::format("{} is not a host name or address", host));
  }
  if (port.empty()) return wrong("no port (HOST:PORT)");
  // A number too large for 32 bits gives no value, so 99999999999 gets the same message as 65536.
  const auto number = all_digits(port) ? parse_u32(port) : std::nullopt;
  if (!number || *number < 1 || *number > 65535) return wrong(fmt::format("port {} is not from 1 to 65535", port));
  return RpcEndpoint{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string RpcEndpoint::text() const {
  // Parsed names and IPv4 addresses cannot hold a colon, so one marks an IPv6 address.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

core::Result<std::vector<RpcEndpoint>> parse_rpc_endpoints(std::string_view list) {
  if (list.empty()) return core::fail("--rpc : no server named (HOST:PORT,HOST:PORT,...)");
  std::vector<RpcEndpoint> endpoints;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    // After a trailing comma start equals the list's length, where substr still gives an empty
    // view: "a:1," ends as an empty entry.
    const std::string_view entry = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (entry.empty()) return core::fail(fmt::format("--rpc {}: an empty entry", list));
    auto endpoint = parse_entry(entry);
    if (!endpoint) return core::fail(endpoint.error());
    // Host names are case-blind; two spellings of one server would be surveyed (and split
    // across) twice.
    const bool named_before = std::any_of(endpoints.begin(), endpoints.end(), [&](const RpcEndpoint& e) {
      // Lowered copies are compared; the stored host keeps the case it was typed in.
      return e.port == endpoint->port && lower(e.host) == lower(endpoint->host);
    });
    if (named_before) return core::fail(fmt::format("--rpc {}: named twice", entry));
    endpoints.push_back(std::move(*endpoint));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return endpoints;
}

}  // namespace quenrith::hardware
