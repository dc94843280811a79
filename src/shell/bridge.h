// The boot page's bridge to the host, written once for every window: the one
// command, its texts, the frame of the page script (its `hint` and the
// frozen `window.korvel`), and the hop of a command's outcome from the worker
// thread it runs on back to the window. A backend supplies only the
// transport: how a call reaches the host and how the answer gets back.
#pragma once

#include <string>
#include <string_view>

#include "shell/boot_command.h"

namespace korvel::bridge {

// The one command the boot page may call.
inline constexpr std::string_view kCommandName = "ensure_daemon_and_url";
// The answer to a call from any page but the app's own.
inline constexpr std::string_view kRefusedText = "command refused: not the app's own page";

std::string unknown_command_text(std::string_view name);

// Hands a command's outcome on from the worker thread it ran on to the
// window's thread (the backend's hop: a posted message, a main-loop source).
using Hop = void (*)(void* context, CommandOutcome&& outcome);

// Runs the boot command on a worker thread of its own (which holds a crash
// stack), so that the window's thread never waits for the daemon, and hands
// its outcome to `hop` there. When no thread can be started, the outcome
// is a failure, handed to `hop` at once on this thread. Never throws.
void run_on_worker(Hop hop, void* context) noexcept;

// The page script: `transport` defines `invoke(name, args)` (and may return
// early where the page must not have the bridge), after the constants the
// script starts with (`hint`, the failed state's hint, and `extra`).
std::string page_script(std::string_view extra_constants, std::string_view transport);

}  // namespace korvel::bridge
