#include <windows.h>
// windows.h first: the shell headers rely on its types.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <vector>

#include "platform/environment.h"
#include "platform/wide_text_win32.h"

namespace korvel::platform {
namespace {

std::optional<std::wstring> get_env_wide(const char* name) {
  const std::wstring wide_name = widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // A variable set to the empty text also yields 0, without an error.
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // Too small: the answer is the size needed, terminating NUL included.
    if (length >= buffer.size()) {
      buffer.resize(length);
      continue;
    }
    return std::wstring(buffer.data(), length);
  }
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = std::filesystem::path(path);
  // Released whether the call succeeded or not.
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
  auto value = get_env_wide(name);
  if (!value) return std::nullopt;
  return narrow(*value);
}

std::optional<std::filesystem::path> get_env_path(const char* name) {
  auto value = get_env_wide(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> account_home_dir() { return known_folder(FOLDERID_Profile); }

std::optional<std::filesystem::path> local_app_data_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A full buffer means the path was cut short.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768 * 2) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace korvel::platform
