// Crashes of the real korvel.exe, made by the recording stand-in of the
// WebView2 loader inside Korvel's process: a fault inside a WebView2 event,
// abort() and a C++ exception that escapes a thread. Each leaves one line in
// daemon.log naming the exception, the address and its module, and a
// minidump a debugger can read that holds neither the viewer token nor the
// login code handed out just before; only the newest three dumps are kept,
// and the process still ends as it would have without Korvel's handlers.
// (Wine's msvcrt.dll neither takes an invalid-parameter handler nor ends the
// process on an invalid parameter, so that crash cannot be played here.)
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;
// The minidump is written in a few seconds, but on a machine busy on every
// core Wine has been seen to take longer than the program's own 30 s limit,
// which then ends the process with the dump unfinished. The test build
// waits this long instead.
constexpr wchar_t kWriteLimitMs[] = L"120000";
// The writer may take up to that, and then Wine's debugger, which stands in
// for Windows' own crash handling, has to attach and let go, slowly on a
// loaded machine.
constexpr auto kCrashLimit = 240s;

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

// Whether `secret` is in the dump as it travels: UTF-8 (the daemon's answer,
// the token file) or UTF-16 (the address handed to the webview).
bool holds(const std::string& dump, const std::string& secret) {
  std::string wide;
  for (char c : secret) wide += std::string{c, '\0'};
  return dump.find(secret) != std::string::npos || dump.find(wide) != std::string::npos;
}

std::string hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

struct CrashCase {
  // What the stand-in plays; "crash-twice" is a "crash" with a second fault
  // on another thread while the first one's minidump is being written.
  const char* verb;
  // How Windows ends the process: the exception's code, or the C runtime's
  // status 3 after abort().
  DWORD status;
  DWORD code;
  // The end of the module the line names; nullptr when it is the system's.
  const char* module;
};

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, LeavesALineAndAMinidumpWithoutSecretsAndStaysACrash) {
  const CrashCase& c = GetParam();
  // Under Wine the place of Windows' own crash handling is its debugger,
  // which would otherwise open a dialog on the test's display and wait there.
  const DWORD no_dialog = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", L"ShowCrashDialog", REG_DWORD,
                  &no_dialog, sizeof no_dialog);
  ScopedEnv write_limit(L"KORVEL_TEST_CRASH_WRITE_LIMIT_MS", kWriteLimitMs);
  KorvelInstall install(WebView2Dll::kStandIn, ProgramBuild::kTesting);
  // Three dumps of earlier crashes: the oldest goes.
  const std::vector<std::string> earlier = {"korvel-crash-20240101T000000Z.dmp",
                                            "korvel-crash-20240101T000001Z.dmp",
                                            "korvel-crash-20240102T000000Z.dmp"};
  for (const auto& name : earlier) write_text(install.data_dir() / name, "MDMP");
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(install.webview_recorded("shown " + kBootPage, kLimit)) << install.program_output();
  // A probe and a login code just before the crash: the boot page's call.
  ASSERT_TRUE(play_webview("message\t" + kBootPage +
                           "\t{\"id\":1,\"doc\":\"d0c\",\"name\":\"ensure_daemon_and_url\","
                           "\"args\":null}"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto record = install.webview_record();
        return std::any_of(record.begin(), record.end(), [&](const std::string& line) {
          return line.rfind("reply ", 0) == 0 &&
                 line.find(install.viewer_url(1)) != std::string::npos;
        });
      },
      kLimit))
      << install.daemon_log();

  const std::string verb = c.verb;
  ASSERT_TRUE(play_webview(verb == "crash-twice"
                               ? "crash\t" + utf8((install.data_dir() / "daemon.log").native())
                               : verb));
  const auto status = korvel->wait(kCrashLimit);
  ASSERT_TRUE(status) << "korvel.exe did not end\n"
                      << install.daemon_log() << install.program_output();
  EXPECT_EQ(*status, c.status) << hex(*status);

  const std::regex line(
      R"(\[korvel-app @\d+\] korvel\.exe crashed: exception )" + hex(c.code) +
      R"( at 0x[0-9a-f]+ in (.+)\+0x[0-9a-f]+; minidump (korvel-crash-\d{8}T\d{6}Z\.dmp)\n)");
  const std::string log = install.daemon_log();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(log, found, line)) << log;
  EXPECT_EQ(log.find("korvel.exe crashed", found.position(0) + found.length(0)), std::string::npos)
      << "one line only\n"
      << log;
  if (c.module != nullptr) {
    EXPECT_TRUE(found[1].str().ends_with(c.module)) << found[1].str();
  }
  const std::string dump_name = found[2].str();

  EXPECT_EQ(dumps_in(install.data_dir()),
            (std::vector<std::string>{earlier[1], earlier[2], dump_name}));
  const std::string dump = read_text(install.data_dir() / dump_name);
  const DumpContent content = read_dump(dump);
  EXPECT_EQ(content.exception_code, c.code) << hex(content.exception_code);
  EXPECT_TRUE(content.has_korvel_module);

  std::string token = read_text(install.data_dir() / "viewer-token");
  token.erase(token.find_last_not_of("\r\n") + 1);
  ASSERT_GE(token.size(), 32u);
  EXPECT_FALSE(holds(dump, token)) << "the viewer token is in " << dump_name;
  EXPECT_FALSE(holds(dump, "code-1")) << "the login code is in " << dump_name;
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashTest,
                         ::testing::Values(
                             // The fault is in the engine's code, called from Korvel's handler.
                             CrashCase{"crash", EXCEPTION_ACCESS_VIOLATION,
                                       EXCEPTION_ACCESS_VIOLATION, "\\WebView2Loader.dll"},
                             // The second crash waits for the first one's dump, which is whole.
                             CrashCase{"crash-twice", EXCEPTION_ACCESS_VIOLATION,
                                       EXCEPTION_ACCESS_VIOLATION, "\\WebView2Loader.dll"},
                             CrashCase{"abort", 3, 0x40000015, nullptr},
                             // The exception ends in std::terminate and then in abort().
                             CrashCase{"throw", 3, 0x40000015, nullptr}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name;
                           for (const char* at = info.param.verb; *at != '\0'; ++at) {
                             if (*at != '-') name += *at;
                           }
                           return name;
                         });

}  // namespace
}  // namespace korvel::test
