/*
 * Sorts addresses by where they may open: the window, the browser or nowhere. web_address splits
 * off scheme and authority, daemon_host_port reads a port only from plain http on the daemon's
 * host, and navigation_target combines the two with the boot page's address. An address that fails
 * the daemon check but is still http or https goes to the browser.
 */
#include "shell/navigation_policy.h"

#include <charconv>
#include <optional>

namespace korvel {
namespace {

constexpr std::string_view kDaemonHost = "127.0.0.1";
constexpr std::uint16_t kHttpDefaultPort = 80;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Both are views into the caller's text, which must outlive them.
struct WebAddress {
  std::string_view scheme;
  std::string_view authority;
};

// The scheme and authority of an http or https address, or nothing for any
// other kind of address.
std::optional<WebAddress> web_address(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = uri.substr(0, colon);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  return WebAddress{scheme, rest.substr(0, rest.find_first_of("/?#\\"))};
}

// The port of an address of the daemon's host over http.
std::optional<std::uint16_t> daemon_host_port(const WebAddress& address) {
  if (!equals_ignoring_case(address.scheme, "http")) return std::nullopt;
  std::string_view authority = address.authority;
  // A user name in the address could make a look-alike of the daemon's own.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t colon = authority.find(':');
  // Compared as text, so "localhost" is not the daemon's host; without a colon the whole authority
  // is compared.
  if (authority.substr(0, colon) != kDaemonHost) return std::nullopt;
  if (colon == std::string_view::npos) return kHttpDefaultPort;
  std::string_view digits = authority.substr(colon + 1);
  if (digits.empty()) return kHttpDefaultPort;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Every character must belong to the number: "80x" stops early and "65536" overflows 16 bits,
  // and both give no port.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

bool is_daemon_origin(const WebAddress& address, std::uint16_t daemon_port) {
  // An empty optional equals no port, so https or a foreign host is false here.
  return daemon_host_port(address) == daemon_port;
}

}  // namespace

NavigationTarget navigation_target(std::string_view uri, std::string_view boot_page_uri,
                                   std::uint16_t daemon_port) {
  // The fragment is ignored but a query is not: the boot page's address with "?x" added does not
  // match.
  if (uri.substr(0, uri.find('#')) == boot_page_uri) return NavigationTarget::kWindow;
  auto address = web_address(uri);
  if (!address) return NavigationTarget::kNowhere;
  return is_daemon_origin(*address, daemon_port) ? NavigationTarget::kWindow
                                                 : NavigationTarget::kBrowser;
}

std::optional<std::uint16_t> daemon_port_in(std::string_view uri) {
  auto address = web_address(uri);
  return address ? daemon_host_port(*address) : std::nullopt;
}

bool is_web_address(std::string_view uri) { return web_address(uri).has_value(); }

bool is_blank_page(std::string_view uri) { return uri.empty() || uri == "about:blank"; }

std::string without_login_code(std::string_view uri) {
  std::size_t hash = uri.find('#');
  // Looks only from the "#" on, so "?code=1#top" comes back whole, while "/#a=1&code=2" loses its
  // entire fragment and becomes "/".
  if (hash == std::string_view::npos || uri.find("code=", hash) == std::string_view::npos) {
    return std::string(uri);
  }
  return std::string(uri.substr(0, hash));
}

}  // namespace korvel
