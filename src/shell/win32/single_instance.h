// One instance per logon session: a named mutex says whether one runs, and a
// second launch hands its start to the running instance's host window with
// WM_COPYDATA.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct SecondLaunch {
  std::wstring working_dir;
  std::vector<std::wstring> arguments;
};

// True when no other instance runs in this logon session. The mutex stays
// open until the process ends.
bool claim_single_instance();

// Gives the running instance this launch's arguments and working directory.
// Waits a few seconds for its host window when it is still starting up;
// gives up silently.
void forward_to_running_instance(const SecondLaunch& launch);

// The hand-over as WM_COPYDATA carries it, and back; nothing when the data
// is not a well-formed hand-over.
std::wstring encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(const COPYDATASTRUCT& data);

}  // namespace korvel
