// The command lines handed to CreateProcessW, byte for byte, and what a
// started program really receives from them.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_win32.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(CommandLine, Quoting) {
  static const struct {
    std::vector<std::wstring> arguments;
    const wchar_t* line;
  } cases[] = {
      {{}, LR"("C:\Korvel\node.exe")"},
      {{LR"(C:\Korvel\daemon\daemon.mjs)"}, LR"("C:\Korvel\node.exe" C:\Korvel\daemon\daemon.mjs)"},
      {{LR"(C:\Program Files\Korvel\daemon.mjs)"},
       LR"("C:\Korvel\node.exe" "C:\Program Files\Korvel\daemon.mjs")"},
      {{L"a\tb", L""}, L"\"C:\\Korvel\\node.exe\" \"a\tb\" \"\""},
      {{LR"(say "hi")", LR"(a"b)"}, LR"("C:\Korvel\node.exe" "say \"hi\"" "a\"b")"},
      // Backslashes are doubled only in front of a quote, the closing one included.
      {{LR"(C:\dir with space\)", LR"(a\\"b)", LR"(a\b)"},
       LR"("C:\Korvel\node.exe" "C:\dir with space\\" "a\\\\\"b" a\b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::build_command_line(LR"(C:\Korvel\node.exe)", c.arguments), c.line);
  }
}

TEST(CommandLine, SystemTools) {
  EXPECT_EQ(platform::taskkill_command_line(4242),
            LR"("taskkill" /F /PID 4242 /FI "IMAGENAME eq node.exe")");
  EXPECT_EQ(platform::url_opener_command_line("http://127.0.0.1:7440/#code=Ab-9_x"),
            LR"("rundll32" url.dll,FileProtocolHandler http://127.0.0.1:7440/#code=Ab-9_x)");
  // A code with a blank or a quote stays one argument.
  EXPECT_EQ(platform::url_opener_command_line("http://127.0.0.1:7440/#code=a \"b"),
            LR"("rundll32" url.dll,FileProtocolHandler "http://127.0.0.1:7440/#code=a \"b")");
}

// What the child sees: argecho writes the arguments as it parses them.
TEST(CommandLine, ArgumentsArriveIntact) {
  TempDir dir;
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"two words",
      L"",
      LR"(trailing\)",
      LR"(with "quotes")",
      LR"(back\\"slash)",
      L"tab\there",
      L"\u00e9t\u00e9 \u2603",
  };
  platform::SpawnRequest request;
  request.program = test::built_program("argecho.exe");
  for (const auto& a : arguments) request.arguments.emplace_back(a);
  request.output_file = dir.path() / "out.txt";
  auto started = platform::spawn_process(request);
  ASSERT_TRUE(started.process.has_value()) << started.error;
  started.process->wait();

  std::string expected;
  for (const auto& a : arguments) expected += "arg=" + test::utf8(a) + "\n";
  const std::string out = test::read_text(dir.path() / "out.txt");
  EXPECT_NE(out.find("\narg="), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\n") + 1), expected);
}

TEST(CommandLine, DetachedProgramIsFoundAndStarted) {
  TempDir dir;
  const fs::path out = dir.path() / "detached.txt";
  // Found by the system's search, which looks beside our executable first.
  ASSERT_TRUE(platform::start_detached("argecho", {"--to=" + test::utf8(out.native()), "a b"}));
  EXPECT_TRUE(test::eventually(
      [&] { return test::read_text(out).find("arg=a b\n") != std::string::npos; }));
  EXPECT_FALSE(platform::start_detached("korvel-no-such-program", {}));
}

}  // namespace
}  // namespace korvel
