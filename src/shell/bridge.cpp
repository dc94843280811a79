#include "shell/bridge.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/crash_trace.h"

namespace korvel::bridge {

std::string unknown_command_text(std::string_view name) {
  return "unknown command: " + std::string(name);
}

void run_on_worker(Hop hop, void* context) noexcept {
  try {
    std::thread([hop, context] {
      const platform::ThreadCrashStack crash_stack;
      hop(context, run_boot_command());
    }).detach();
  } catch (const std::system_error& e) {
    hop(context, {false, std::string(kCommandName) + " failed: " + e.what()});
  }
}

std::string page_script(std::string_view extra_constants, std::string_view transport) {
  const std::string hint = nlohmann::json(boot_page_hint())
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "(() => {\n  'use strict';\n" + std::string(extra_constants) + "  const hint = " + hint +
         ";" + std::string(transport) +
         "\n  Object.defineProperty(window, 'korvel', {value: Object.freeze({invoke, hint})});\n"
         "})();";
}

}  // namespace korvel::bridge
