/*
 * Turns the user's proxy settings into rules for the web engine. proxy_settings_from_environment
 * collects trimmed strings through the caller's lookup, and proxy_plan then picks the mode and,
 * for custom rules, fills in schemes, fallback and direct hosts. Addresses get their scheme only
 * in proxy_plan, by way of proxy_address, so ProxySettings may hold a bare "host:3128". No state
 * is kept between calls.
 */
#include "shell/proxy_plan.h"

#include <algorithm>

namespace korvel {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string first_set(const std::function<std::optional<std::string>(const char*)>& variable,
                      const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto value = variable(name)) {
      // A blank value counts as unset, so http_proxy="  " still lets HTTP_PROXY decide. The text
      // is a view into `value`, hence the copy on return.
      const std::string_view text = trimmed(*value);
      if (!text.empty()) return std::string(text);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> direct_host_list(std::string_view no_proxy) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // After a trailing comma start equals the size; substr still allows that and gives an empty
  // entry, which is dropped. "a, b" yields "a", an empty piece and "b".
  while (start <= no_proxy.size()) {
    const auto end = no_proxy.find_first_of(", \t", start);
    const std::string_view entry =
        trimmed(no_proxy.substr(start, end == std::string_view::npos ? end : end - start));
    if (!entry.empty()) hosts.emplace_back(entry);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return hosts;
}

std::string proxy_address(std::string_view proxy) {
  proxy = trimmed(proxy);
  if (proxy.empty() || proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return "http://" + std::string(proxy);
}

ProxySettings proxy_settings_from_environment(
    const std::function<std::optional<std::string>(const char*)>& variable) {
  ProxySettings settings;
  settings.http = first_set(variable, "http_proxy", "HTTP_PROXY");
  settings.https = first_set(variable, "https_proxy", "HTTPS_PROXY");
  settings.ftp = first_set(variable, "ftp_proxy", "FTP_PROXY");
  settings.fallback = first_set(variable, "all_proxy", "ALL_PROXY");
  settings.direct_hosts = direct_host_list(first_set(variable, "no_proxy", "NO_PROXY"));
  return settings;
}

ProxyPlan proxy_plan(const ProxySettings& settings) {
  ProxyPlan plan;
  if (settings.automatic) return plan;
  // Only an entry that is exactly "*" turns proxies off; it wins over any proxy set.
  if (std::find(settings.direct_hosts.begin(), settings.direct_hosts.end(), "*") !=
      settings.direct_hosts.end()) {
    plan.mode = ProxyPlan::Mode::kDirect;
    return plan;
  }
  // A web socket goes through the proxy of its page's scheme.
  const std::pair<const char*, const std::string*> schemes[] = {
      {"http", &settings.http}, {"ws", &settings.http}, {"https", &settings.https},
      {"wss", &settings.https}, {"ftp", &settings.ftp},
  };
  for (const auto& [scheme, proxy] : schemes) {
    if (!proxy->empty()) plan.schemes.emplace_back(scheme, proxy_address(*proxy));
  }
  plan.fallback = proxy_address(settings.fallback);
  // Without a proxy the plan stays kSystem, and the direct hosts are left out because there is
  // nothing to exempt them from.
  if (plan.schemes.empty() && plan.fallback.empty()) return plan;
  plan.mode = ProxyPlan::Mode::kCustom;
  plan.direct_hosts = kLoopbackHosts;
  for (const auto& host : settings.direct_hosts) {
    // Compares exact text, so a user's own "localhost" is not listed twice.
    if (std::find(plan.direct_hosts.begin(), plan.direct_hosts.end(), host) ==
        plan.direct_hosts.end()) {
      plan.direct_hosts.push_back(host);
    }
  }
  return plan;
}

}  // namespace korvel
