// How the viewer window's engine reaches the network when the user has a
// proxy. The daemon listens on the user's own loopback, which no proxy can
// reach and which no proxy's owner should see (login codes and the session
// header travel there), so loopback addresses always go direct, as browsers
// treat them; every other address follows the user's settings. The engine
// takes a rule set of its own only as a whole, so the user's settings are
// read (from the environment's variables or the desktop's manual settings)
// and given back with the loopback exceptions added. Pure; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// The user's proxy settings. A proxy is an address such as
// "http://proxy.example:3128" or "socks5://127.0.0.1:1080"; empty for none.
struct ProxySettings {
  std::string http;
  std::string https;
  std::string ftp;
  // For every scheme without a proxy of its own (all_proxy, a SOCKS proxy).
  std::string fallback;
  // Hosts, domains and address ranges that go direct (no_proxy).
  std::vector<std::string> direct_hosts;
  // The desktop configures itself (a PAC file or WPAD): nothing to rewrite.
  bool automatic = false;
};

// Addresses that always go direct: the whole IPv4 loopback range, the
// IPv6 loopback and the name of the local host.
inline const std::vector<std::string> kLoopbackHosts = {"localhost", "127.0.0.0/8", "::1"};

struct ProxyPlan {
  enum class Mode {
    kSystem,  // the engine's own reading of the system (nothing to add)
    kDirect,  // no proxy at all
    kCustom,  // the rules below
  };
  Mode mode = Mode::kSystem;
  // For schemes not listed below; empty for a direct connection.
  std::string fallback;
  // Scheme and proxy address.
  std::vector<std::pair<std::string, std::string>> schemes;
  std::vector<std::string> direct_hosts;
};

// The settings the proxy variables give (lower-case names first, then
// upper-case): http_proxy, https_proxy, ftp_proxy, all_proxy, no_proxy.
// `variable` reads one; nothing for an unset or empty one.
ProxySettings proxy_settings_from_environment(
    const std::function<std::optional<std::string>(const char*)>& variable);

// The entries of a no_proxy value (commas or blanks between them).
std::vector<std::string> direct_host_list(std::string_view no_proxy);

// A proxy as the engine takes it: with a scheme ("host:3128" is an http one).
std::string proxy_address(std::string_view proxy);

// The engine's rules for `settings`: the user's proxies, with loopback
// addresses going direct.
ProxyPlan proxy_plan(const ProxySettings& settings);

}  // namespace korvel
