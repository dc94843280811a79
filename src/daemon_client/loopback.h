// One HTTP/1.1 exchange with the daemon on 127.0.0.1: a fixed request without
// body, the answer read until the daemon closes or the read time is up (at
// most 64 KiB).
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

// Everything one exchange needs besides the request itself.
struct LoopbackTarget {
  std::uint16_t port = 0;
  std::chrono::milliseconds connect_limit{400};
  std::chrono::milliseconds send_timeout{std::chrono::seconds(2)};
  // What has arrived by this time after the request was sent is the answer,
  // whether or not the daemon closed the connection.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
};

// The exchange itself. `extra_headers` are complete lines ending in CR LF, or
// empty. Buffers that held the request or the answer are wiped before it
// returns: they may carry the viewer token, a proof or a login code.
LoopbackResult loopback_exchange(const LoopbackTarget& target, std::string_view method,
                                 std::string_view path, std::string_view extra_headers);

// The exchange with the daemon: the port read from config.json on every
// call, the connect and send limits of the supervision timings.
LoopbackResult loopback_request(std::string_view method, std::string_view path,
                                std::string_view extra_headers,
                                std::chrono::milliseconds read_timeout);

// The request text sent to 127.0.0.1:`port`.
std::string build_loopback_request(std::string_view method, std::string_view path,
                                   std::uint16_t port, std::string_view extra_headers);

// The header line "Authorization: Bearer <token>" in one allocation, so that
// wiping the result leaves no copy of the token behind.
std::string bearer_authorization(std::string_view token);

// Status and body of raw answer bytes, or ExchangeFailed.
LoopbackResult parse_loopback_answer(std::string_view answer);

}  // namespace korvel
