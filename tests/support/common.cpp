#include "support/common.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::test {

SupervisionTimings fast_timings() {
  using namespace std::chrono_literals;
  SupervisionTimings t;
  t.poll = 20ms;
  t.health_wait = 10s;
  t.waiter_limit = 30s;
  t.port_wait = 5s;
  // A healthy daemon on a loaded machine can take well over a second to
  // answer; three probes in a row running out would kill it. Only the sleeps
  // and polls are short, never the time a daemon gets to answer.
  t.probe_read_timeout = 3s;
  t.request_read_timeout = 3s;
  t.probe_period = 50ms;
  t.backoff_unit = 5ms;
  return t;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace korvel::test
