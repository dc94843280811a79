// Helpers every suite shares, on every target: files as text, counting, and
// waiting for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "supervisor/timings.h"

namespace korvel::test {

// Short supervision intervals, the same in every suite: short sleeps and
// polls, but read timeouts and a port wait close to the production's, so a
// slow but healthy daemon on a busy machine is never taken for a silent one.
SupervisionTimings fast_timings();

std::string read_text(const std::filesystem::path& file);  // empty when unreadable
void write_text(const std::filesystem::path& file, const std::string& text);
int count(const std::string& text, const std::string& needle);

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvel::test
