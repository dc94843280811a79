// Access rights for the Windows tests: folders and files others may change.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <string>

namespace korvel::test {

// Gives Everyone full control of `entry` and what it holds, on top of what it
// has.
inline void open_to_everyone(const std::filesystem::path& entry) {
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &old_dacl, nullptr, &held),
            ERROR_SUCCESS);
  wchar_t everyone[] = L"Everyone";
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.ptstrName = everyone;
  PACL new_dacl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, old_dacl, &new_dacl), ERROR_SUCCESS);
  std::wstring name = entry.native();
  const DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, new_dacl, nullptr);
  LocalFree(new_dacl);
  LocalFree(held);
  ASSERT_EQ(error, ERROR_SUCCESS);
}

}  // namespace korvel::test
