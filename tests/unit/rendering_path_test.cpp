#include "shell/rendering_path.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(RenderingPath, OnlySoftwareRenderingDrawsWithoutCompositing) {
  using enum RenderingPath;
  constexpr auto kUnset = std::nullopt;
  static const struct {
    const char* what;
    GraphicsReport report;
    RenderingPath path;
  } kCases[] = {
      {"software rasterizer only", {true, 0, 1, kUnset, kUnset}, kNonComposited},
      {"a GPU", {true, 1, 0, kUnset, kUnset}, kEngineDefault},
      {"a GPU beside the software rasterizer", {true, 1, 1, kUnset, kUnset}, kEngineDefault},
      {"two GPUs", {true, 2, 1, kUnset, kUnset}, kEngineDefault},
      {"no device listed", {true, 0, 0, kUnset, kUnset}, kEngineDefault},
      {"devices cannot be listed", {false, 0, 0, kUnset, kUnset}, kEngineDefault},
      // The GL driver renders in software whatever the machine has.
      {"GPU, software forced", {true, 1, 1, "1", kUnset}, kNonComposited},
      {"GPU, software forced by a word", {true, 1, 0, "True", kUnset}, kNonComposited},
      {"unknown machine, software forced", {false, 0, 0, "yes", kUnset}, kNonComposited},
      {"GPU, software switch off", {true, 1, 0, "0", kUnset}, kEngineDefault},
      {"GPU, software switch off by a word", {true, 1, 0, "FALSE", kUnset}, kEngineDefault},
      {"GPU, software switch empty", {true, 1, 0, "", kUnset}, kEngineDefault},
      // The override wins over both the probe and the driver's switch.
      {"GPU, override never", {true, 1, 0, kUnset, "never"}, kNonComposited},
      {"software only, override always", {true, 0, 1, kUnset, "ALWAYS"}, kEngineDefault},
      {"software forced, override always", {true, 1, 0, "1", "always"}, kEngineDefault},
      {"software only, override unknown", {true, 0, 1, kUnset, "sometimes"}, kNonComposited},
      {"GPU, override empty", {true, 1, 0, kUnset, ""}, kEngineDefault},
  };
  for (const auto& c : kCases) {
    std::string reason;
    EXPECT_EQ(choose_rendering_path(c.report, &reason), c.path) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
}

}  // namespace
}  // namespace korvel
