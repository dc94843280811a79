#include "daemon_client/loopback.h"

#include <algorithm>
#include <string>

#include "common/utf8.h"
#include "platform/crypto.h"
#include "platform/socket.h"

namespace korvel {

std::string build_loopback_request(std::string_view method, std::string_view path,
                                   std::uint16_t port, std::string_view extra_headers) {
  std::string request;
  // Room for all of it at once: the header lines may carry the viewer token,
  // and a growing string would leave copies of it behind in freed memory.
  request.reserve(method.size() + path.size() + extra_headers.size() + 96);
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  request.append(extra_headers);
  request.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  return request;
}

std::string bearer_authorization(std::string_view token) {
  std::string header;
  header.reserve(token.size() + 32);
  header.append("Authorization: Bearer ").append(token).append("\r\n");
  return header;
}

LoopbackResult parse_loopback_answer(std::string_view answer) {
  std::string text = decode_utf8_lossy(answer);
  // The answer may hold a proof or a login code; the caller gets its own copy.
  const platform::WipeAtExit wipe_text(text);
  auto is_digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // "HTTP/1.x NNN": the minor version and the space after it are not examined.
  if (text.size() < 12 || text.compare(0, 7, "HTTP/1.") != 0 || !is_digit(9) || !is_digit(10) ||
      !is_digit(11)) {
    return LoopbackFailure::ExchangeFailed;
  }
  LoopbackResponse response;
  response.status =
      static_cast<std::uint16_t>((text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0'));
  auto separator = text.find("\r\n\r\n");
  if (separator != std::string::npos) response.body = text.substr(separator + 4);
  return response;
}

LoopbackResult loopback_exchange(const LoopbackTarget& target, std::string_view method,
                                 std::string_view path, std::string_view extra_headers) {
  using Clock = std::chrono::steady_clock;
  auto socket = platform::connect_loopback(target.port, target.connect_limit);
  if (!socket) return LoopbackFailure::ConnectFailed;
  socket->set_send_timeout(target.send_timeout);

  std::string request = build_loopback_request(method, path, target.port, extra_headers);
  const platform::WipeAtExit wipe_request(request);
  std::string_view pending = request;
  while (!pending.empty()) {
    long sent = socket->send_some(pending.data(), pending.size());
    if (sent <= 0) return LoopbackFailure::ExchangeFailed;
    pending.remove_prefix(static_cast<std::size_t>(sent));
  }

  // Read until the daemon closes, a receive fails, the cap, or the read
  // deadline; whatever arrived by then is the answer. Each receive may wait
  // only for what is left of the read time, so a peer that trickles bytes or
  // keeps the connection open cannot hold the caller past it.
  const auto deadline = Clock::now() + target.read_timeout;
  std::string answer;
  answer.reserve(kMaxAnswerBytes);
  const platform::WipeAtExit wipe_answer(answer);
  char buffer[8192];
  while (answer.size() < kMaxAnswerBytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    socket->set_receive_timeout(left);
    std::size_t want = std::min(sizeof buffer, kMaxAnswerBytes - answer.size());
    long received = socket->receive_some(buffer, want);
    if (received <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(received));
  }
  platform::wipe_secret(buffer, sizeof buffer);
  return parse_loopback_answer(answer);
}

}  // namespace korvel
