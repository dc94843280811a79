// A crash of the real korvel.exe, made inside a WebView2 event by the
// recording stand-in: one line in daemon.log naming the exception, the
// address and its module, a minidump a debugger can read, only the newest
// three dumps kept, and the process still ends as a crash.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <dbghelp.h>

#include <algorithm>
#include <regex>

#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;
// The writer may take up to 30 s, and then Wine's debugger, which stands in
// for Windows' own crash handling, has to attach and let go, slowly on a
// loaded machine.
constexpr auto kCrashLimit = 120s;

std::vector<std::string> dumps_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = utf8(entry.path().filename().native());
    if (name.rfind("korvel-crash-", 0) == 0 && entry.path().extension() == ".dmp") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The exception the dump records and whether it lists korvel.exe's module.
struct DumpContent {
  DWORD exception_code = 0;
  bool has_korvel_module = false;
};

DumpContent read_dump(const std::string& bytes) {
  DumpContent content;
  void* base = const_cast<char*>(bytes.data());
  void* stream = nullptr;
  ULONG size = 0;
  if (MiniDumpReadDumpStream(base, ExceptionStream, nullptr, &stream, &size)) {
    content.exception_code =
        static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream)->ExceptionRecord.ExceptionCode;
  }
  if (MiniDumpReadDumpStream(base, ModuleListStream, nullptr, &stream, &size)) {
    const auto* modules = static_cast<const MINIDUMP_MODULE_LIST*>(stream);
    for (ULONG i = 0; i < modules->NumberOfModules; ++i) {
      const auto* name = reinterpret_cast<const MINIDUMP_STRING*>(
          bytes.data() + modules->Modules[i].ModuleNameRva);
      const std::wstring path(name->Buffer, name->Length / sizeof(wchar_t));
      content.has_korvel_module = content.has_korvel_module || path.ends_with(L"\\korvel.exe");
    }
  }
  return content;
}

TEST(CrashTest, ACrashInAWebView2EventLeavesALineAndAMinidumpAndStaysACrash) {
  // Under Wine the place of Windows' own crash handling is its debugger,
  // which would otherwise open a dialog on the test's display and wait there.
  const DWORD no_dialog = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", L"ShowCrashDialog", REG_DWORD,
                  &no_dialog, sizeof no_dialog);
  KorvelInstall install(WebView2Dll::kStandIn);
  // Three dumps of earlier crashes: the oldest goes.
  const std::vector<std::string> earlier = {"korvel-crash-20240101T000000Z.dmp",
                                            "korvel-crash-20240101T000001Z.dmp",
                                            "korvel-crash-20240102T000000Z.dmp"};
  for (const auto& name : earlier) write_text(install.data_dir() / name, "MDMP");
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(install.webview_recorded("shown " + kBootPage, kLimit)) << install.program_output();

  ASSERT_TRUE(play_webview("crash"));
  const auto status = korvel->wait(kCrashLimit);
  ASSERT_TRUE(status) << "korvel.exe did not end\n"
                      << install.daemon_log() << install.program_output();
  // Windows ends a process that crashed with the exception's code.
  EXPECT_EQ(*status, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

  const std::regex line(
      R"(\[korvel-app @\d+\] korvel\.exe crashed: exception 0xc0000005 at 0x[0-9a-f]+ in (.+)\+0x[0-9a-f]+; minidump (korvel-crash-\d{8}T\d{6}Z\.dmp)\n)");
  const std::string log = install.daemon_log();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(log, found, line)) << log;
  // The fault was in the engine's code, called from Korvel's handler.
  EXPECT_TRUE(found[1].str().ends_with("\\WebView2Loader.dll")) << found[1].str();
  const std::string dump = found[2].str();

  EXPECT_EQ(dumps_in(install.data_dir()), (std::vector<std::string>{earlier[1], earlier[2], dump}));
  const DumpContent content = read_dump(read_text(install.data_dir() / dump));
  EXPECT_EQ(content.exception_code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_TRUE(content.has_korvel_module);
}

}  // namespace
}  // namespace korvel::test
