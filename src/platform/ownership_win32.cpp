/*
 * Decides whether another account could change what a path names, going by the owner and the
 * access list of the entries along it. The public functions fetch the SID of the process user,
 * walk the path from the root down and stop at the first entry with a reason against it. For each
 * entry the security descriptor is read and passed to unsafe_reason, which holds the actual rules
 * and touches no file. SIDs travel as byte buffers, where an empty one means that it could not be
 * obtained. An entry that cannot be read counts as a finding, not as a pass.
 */
#include "platform/ownership_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace korvel::platform {
namespace {

// Rights that let their holder remove or rename an entry, or give himself the right to: by
// deleting it, deleting children of the folder, rewriting its permissions or taking ownership.
constexpr ACCESS_MASK kChangesWhatIsThere = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
// On a folder the two added rights mean creating files and creating subfolders; on a file,
// changing its content.
constexpr ACCESS_MASK kWritesInto = kChangesWhatIsThere | FILE_WRITE_DATA | FILE_APPEND_DATA;

// The trusted service that owns the system's own folders: as much the
// system's as SYSTEM is.
constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

using SidBuffer = std::vector<BYTE>;

// The buffer starts at the largest size a SID can have and is then cut to the size actually
// written.
SidBuffer well_known_sid(WELL_KNOWN_SID_TYPE type) {
  SidBuffer sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

SidBuffer sid_from_text(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  // Copied so that the system's allocation can be released here and callers need not free
  // anything.
  SidBuffer copy(bytes, bytes + GetLengthSid(sid));
  LocalFree(sid);
  return copy;
}

bool same_sid(PSID sid, const SidBuffer& other) {
  // A SID that could not be built matches nobody, so such a failure makes the check stricter, not
  // looser.
  return !other.empty() && EqualSid(sid, const_cast<BYTE*>(other.data()));
}

// Whoever may change the entry besides the user: everyone not among the
// user, SYSTEM and Administrators.
bool is_trusted(PSID sid, const void* user, bool as_owner) {
  // Built on the first call and kept. C++ makes the initialisation of local statics thread-safe,
  // and they are only read afterwards.
  static const SidBuffer system = well_known_sid(WinLocalSystemSid);
  static const SidBuffer administrators = well_known_sid(WinBuiltinAdministratorsSid);
  static const SidBuffer trusted_installer = sid_from_text(kTrustedInstaller);
  if (EqualSid(sid, const_cast<void*>(user))) return true;
  if (same_sid(sid, system) || same_sid(sid, administrators)) return true;
  return as_owner && same_sid(sid, trusted_installer);
}

// Replaces generic bits by the file rights they stand for. GENERIC_ALL shares no bit with the
// masks above, so without this step an entry granting it would look harmless.
ACCESS_MASK specific_rights(ACCESS_MASK mask) {
  GENERIC_MAPPING file_mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                  FILE_ALL_ACCESS};
  MapGenericMask(&mask, &file_mapping);
  return mask;
}

// The SID and rights of an entry that grants access, or nothing for any
// other kind of entry (deny, audit) and for one that only passes down.
struct Grant {
  // Points into the access list, so it is valid only as long as the security descriptor is.
  PSID sid;
  ACCESS_MASK rights;
};
std::optional<Grant> grant_of(const ACE_HEADER* header) {
  // Such an entry gives no right to this folder, only to what is created below it, where the
  // inherited copy is judged in its own place.
  if (header->AceFlags & INHERIT_ONLY_ACE) return std::nullopt;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Both kinds start with the same mask and SID.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      return Grant{const_cast<DWORD*>(&ace->SidStart), specific_rights(ace->Mask)};
    }
    // Leaving out deny entries errs on the strict side: a grant still counts even if an earlier
    // deny cancels it.
    default:
      return std::nullopt;
  }
}

// The SID of the account the process runs as, or an empty buffer on failure, which callers must
// check before using its data.
SidBuffer process_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> info(256);
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()),
                                &size);
  // When 256 bytes are too few, the first call has left the needed size in `size`, and the second
  // uses exactly that.
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    info.resize(size);
    ok = GetTokenInformation(token, TokenUser, info.data(), size, &size);
  }
  CloseHandle(token);
  if (!ok) return {};
  // The SID lies inside `info`, which ends with this function, so its bytes are copied out.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return SidBuffer(bytes, bytes + GetLengthSid(sid));
}

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

std::optional<UnsafeReason> unsafe_reason_of(const std::filesystem::path& entry, const void* user,
                                             EntryPlace place) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return UnsafeReason::kCannotInspect;
  // The descriptor is a LocalAlloc block that the caller must free. It is held until unsafe_reason
  // returns, because the owner and the grants it looks at point into it.
  std::unique_ptr<void, LocalFreer> held(descriptor);
  return unsafe_reason(descriptor, user, place);
}

}  // namespace

// Checks the owner first, then whether there is an access list, then each grant in it. `user` must
// point to a valid SID. A list that is present but has no entries grants nothing to anyone and
// therefore passes.
std::optional<UnsafeReason> unsafe_reason(const void* security_descriptor, const void* user,
                                          EntryPlace place) {
  auto* descriptor = const_cast<void*>(security_descriptor);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr) {
    return UnsafeReason::kCannotInspect;
  }
  // The owner may always rewrite the permissions.
  if (!is_trusted(owner, user, true)) return UnsafeReason::kOtherOwner;

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return UnsafeReason::kCannotInspect;
  }
  // No DACL at all lets everyone do everything.
  if (!present || dacl == nullptr) return UnsafeReason::kOthersMayWrite;
  // Take a grant to create subfolders, FILE_APPEND_DATA, held by ordinary users on C:\. For a
  // folder above it passes, since a new name replaces no existing one; for the program's own
  // folder it is reported.
  const ACCESS_MASK harmful =
      place == EntryPlace::kProgramOrItsFolder ? kWritesInto : kChangesWhatIsThere;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return UnsafeReason::kCannotInspect;
    auto grant = grant_of(static_cast<const ACE_HEADER*>(ace));
    if (grant && (grant->rights & harmful) != 0 && !is_trusted(grant->sid, user, false)) {
      return UnsafeReason::kOthersMayWrite;
    }
  }
  return std::nullopt;
}

std::optional<UnsafeEntry> first_unsafe_entry(const std::filesystem::path& file) {
  if (!file.is_absolute() || !file.has_parent_path()) {
    return UnsafeEntry{file, UnsafeReason::kCannotInspect};
  }
  const SidBuffer user = process_user();
  if (user.empty()) return UnsafeEntry{file, UnsafeReason::kCannotInspect};
  // The lambda borrows `user`, which outlives the call because the check runs before it returns.
  return first_unsafe_entry(file, [&](const std::filesystem::path& entry, EntryPlace place) {
    return unsafe_reason_of(entry, user.data(), place);
  });
}

std::optional<UnsafeEntry> first_unsafe_entry(const std::filesystem::path& file,
                                              const EntryCheck& check) {
  if (!file.is_absolute() || !file.has_parent_path()) {
    return UnsafeEntry{file, UnsafeReason::kCannotInspect};
  }
  const std::filesystem::path folder = file.parent_path();
  // From the root down, as the POSIX check goes, so the line names the
  // highest entry that lets others in.
  std::filesystem::path entry;
  for (const auto& part : folder) {
    entry /= part;
    if (entry == folder) break;
    if (entry == entry.root_name()) continue;  // "C:" alone names no entry
    if (auto reason = check(entry, EntryPlace::kFolderAbove)) {
      return UnsafeEntry{entry, *reason};
    }
  }
  // The folder is held to the same rule as the program, because Windows also looks for a program's
  // libraries beside it.
  for (const auto& own : {folder, file}) {
    if (auto reason = check(own, EntryPlace::kProgramOrItsFolder)) {
      return UnsafeEntry{own, *reason};
    }
  }
  return std::nullopt;
}

std::optional<UnsafeEntry> first_unsafe_folder(const std::filesystem::path& dir) {
  if (!dir.is_absolute() || !dir.has_relative_path()) {
    return UnsafeEntry{dir, UnsafeReason::kCannotInspect};
  }
  const SidBuffer user = process_user();
  if (user.empty()) return UnsafeEntry{dir, UnsafeReason::kCannotInspect};
  // What is missing is made by us; the nearest folder that is there is the
  // one others must not add to, or they could make the missing part first.
  std::filesystem::path existing = dir;
  while (GetFileAttributesW(existing.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // Only an entry that is really missing sends the search one level up. Any other error, or a
    // root that is itself missing such as an absent drive, ends it as not inspectable.
    if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) ||
        !existing.has_relative_path()) {
      return UnsafeEntry{existing, UnsafeReason::kCannotInspect};
    }
    existing = existing.parent_path();
  }
  std::filesystem::path entry;
  for (const auto& part : existing) {
    entry /= part;
    if (entry == entry.root_name()) continue;  // "C:" alone names no entry
    // When `dir` exists it is itself the last entry, so others must not be able to add to it
    // either.
    const EntryPlace place =
        entry == existing ? EntryPlace::kProgramOrItsFolder : EntryPlace::kFolderAbove;
    if (auto reason = unsafe_reason_of(entry, user.data(), place)) {
      return UnsafeEntry{entry, *reason};
    }
  }
  return std::nullopt;
}

}  // namespace korvel::platform
