// The Windows half of the ownership check, open to the tests: what one
// security descriptor lets others do to the entry it guards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/ownership.h"

namespace korvel::platform {

// Where an entry lies on the way to the program.
enum class EntryPlace {
  kProgramOrItsFolder,  // the program itself and the folder that holds it
  kFolderAbove,         // every folder further up
};

// Why the entry that `security_descriptor` (a SECURITY_DESCRIPTOR with its
// owner and DACL) guards is not safe for `user` (a SID), or nothing when only
// the user, SYSTEM and Administrators may change it. On the program and its
// folder every right to write, add, remove or re-permission counts; on a
// folder above only the rights that let another replace what is already
// below (delete, delete a child, change the permissions or the owner): a
// drive's root lets every signed-in user create folders in it, which changes
// nothing beneath. Deny entries are not weighed (they can only make a refused
// entry safer, never a safe one unsafe).
std::optional<UnsafeReason> unsafe_reason(const void* security_descriptor, const void* user,
                                          EntryPlace place);

// Why one entry on the way is unsafe, judged by the rule for its place.
using EntryCheck =
    std::function<std::optional<UnsafeReason>(const std::filesystem::path& entry, EntryPlace)>;

// first_unsafe_entry with each entry judged by `check` in place of its
// security descriptor: the walk and which rule each entry gets, open to
// the tests (Wine keeps of a file's DACL only what Unix mode bits hold, so
// no real file there tells the two rules apart).
std::optional<UnsafeEntry> first_unsafe_entry(const std::filesystem::path& file,
                                              const EntryCheck& check);

}  // namespace korvel::platform
