/*
 * Opens or creates a key under HKEY_CURRENT_USER and reads and writes its text values, passing
 * names and text through widen and narrow. A UserRegistryKey owns one open handle, stored as an
 * integer where 0 means none. create_or_open yields a key only on success, and a move hands the
 * handle on so that it is closed once.
 */
#include "platform/registry_win32.h"

#include <windows.h>

#include <vector>

#include "platform/wide_text_win32.h"

namespace korvel::platform {
namespace {

HKEY key_of(std::intptr_t handle) { return reinterpret_cast<HKEY>(handle); }

}  // namespace

std::optional<UserRegistryKey> UserRegistryKey::create_or_open(const std::string& subkey) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return UserRegistryKey(reinterpret_cast<std::intptr_t>(key));
}

UserRegistryKey::UserRegistryKey(UserRegistryKey&& other) noexcept : handle_(other.handle_) {
  // With 0 left behind, the destructor of the moved-from key skips RegCloseKey.
  other.handle_ = 0;
}

UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&& other) noexcept {
  if (this != &other) {
    if (handle_ != 0) RegCloseKey(key_of(handle_));
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

UserRegistryKey::~UserRegistryKey() {
  if (handle_ != 0) RegCloseKey(key_of(handle_));
}

std::optional<std::string> UserRegistryKey::read_text(const std::string& name) const {
  const std::wstring value_name = widen(name);
  std::vector<BYTE> data(2048);
  DWORD type = REG_NONE;
  DWORD size = static_cast<DWORD>(data.size());
  LSTATUS rc =
      RegQueryValueExW(key_of(handle_), value_name.c_str(), nullptr, &type, data.data(), &size);
  // The value may grow between the calls: ask again until it fits.
  while (rc == ERROR_MORE_DATA) {
    // Growing by at least 2 bytes a round keeps the loop moving even if the reported size is no
    // larger than the buffer.
    data.resize(std::max<std::size_t>(size, data.size() + 2));
    size = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(key_of(handle_), value_name.c_str(), nullptr, &type, data.data(), &size);
  }
  if (rc != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;

  // The size counts bytes, so an odd last byte is dropped: 5 bytes give 2 units. An empty value
  // gives an empty string, not nothing.
  std::wstring units(size / 2, L'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  std::string text = narrow(units);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The NULs still left are separators: a, NUL, b, NUL, NUL comes out as a, line feed, b.
  if (type == REG_MULTI_SZ) {
    for (char& c : text) {
      if (c == '\0') c = '\n';
    }
  }
  return text;
}

int UserRegistryKey::write_text(const std::string& name, const std::string& text) {
  const std::wstring data = widen(text);
  // RegSetValueExW wants bytes, terminator included: 3 units give (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  LSTATUS rc = RegSetValueExW(key_of(handle_), widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  return static_cast<int>(rc);
}

}  // namespace korvel::platform
