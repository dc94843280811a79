// The base of every test that runs the real supervision code: its own
// directories and port, the short intervals of fast_timings(), and fresh
// process-wide flags; whatever it started is gone when it ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/test_env.h"

namespace korvel::test {

// Beginnings of the log lines the tests count.
inline constexpr const char* kStartedLine = "started daemon (pid ";
inline constexpr const char* kKillingLine = "killing daemon (pid ";
inline constexpr const char* kKillingFromPidFileLine = "killing daemon from daemon.pid (pid ";

class SupervisionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string log() const { return dirs_.log(); }

  TestDirs dirs_;
  std::uint16_t port_ = 0;
};

}  // namespace korvel::test
