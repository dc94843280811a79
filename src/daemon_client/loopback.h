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

// Everything one exchange needs besides the request itself.
struct LoopbackTarget {
  std::uint16_t port = 0;
  std::chrono::milliseconds connect_limit{400};
  std::chrono::milliseconds send_timeout{std::chrono::seconds(2)};
  // The whole answer must have arrived, and the daemon closed the
  // connection, within this time after the request was sent.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
};

// The exchange itself. `extra_headers` are complete lines ending in CR LF, or
// empty. An answer still unfinished at the read deadline is ExchangeFailed,
// however much of it came: a peer that trickles bytes cannot hold the caller.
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

// Status and body of raw answer bytes, or ExchangeFailed.
LoopbackResult parse_loopback_answer(std::string_view answer);

}  // namespace korvel
