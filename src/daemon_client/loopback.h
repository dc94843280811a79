// One HTTP/1.1 exchange with the daemon on 127.0.0.1: a fixed request without
// body, the whole answer read until the daemon closes (at most 64 KiB).
// Any thread may call; calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct LoopbackResponse {
  std::uint16_t status = 0;
  std::string body;
};

enum class LoopbackFailure { ConnectFailed, ExchangeFailed };

using LoopbackResult = std::variant<LoopbackResponse, LoopbackFailure>;

inline constexpr std::size_t kMaxAnswerBytes = 65536;

// `extra_headers` are complete lines ending in CR LF, or empty. The port is
// read from config.json on every call.
LoopbackResult loopback_request(std::string_view method, std::string_view path,
                                std::string_view extra_headers,
                                std::chrono::milliseconds read_timeout);

// The request text sent to 127.0.0.1:`port`.
std::string build_loopback_request(std::string_view method, std::string_view path,
                                   std::uint16_t port, std::string_view extra_headers);

// Status and body of raw answer bytes, or ExchangeFailed.
LoopbackResult parse_loopback_answer(std::string_view answer);

}  // namespace korvel
