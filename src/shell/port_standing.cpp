/*
 * Keeps the last handed-out port and the disowned flag for the whole process, and passes both,
 * with a fresh read_daemon_port(), to window_core to judge an address. A caller takes
 * port_standing_changes() first and hands that count back with the address, so an older proof
 * cannot override newer word from the watchdog. One mutex guards flag and count; the port is a
 * separate atomic.
 */
#include "shell/port_standing.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "supervisor/state_files.h"

namespace korvel {
namespace {

// 0 until an address was handed out.
std::atomic<std::uint16_t> g_handed_out_port{0};

// Whether a program without the proof holds the port, as last heard.
struct Standing {
  std::mutex mutex;  // guards the rest
  bool disowned = false;
  unsigned changes = 0;
};

Standing& standing() {
  static Standing s;
  return s;
}

bool port_disowned() {
  std::lock_guard lock(standing().mutex);
  return standing().disowned;
}

}  // namespace

void note_port_standing(PortStanding heard) {
  std::lock_guard lock(standing().mutex);
  standing().disowned = heard == PortStanding::kNotOurs;
  ++standing().changes;
}

unsigned port_standing_changes() {
  std::lock_guard lock(standing().mutex);
  return standing().changes;
}

void note_handed_out_address(std::string_view address, unsigned changes_before) {
  if (auto port = daemon_port_in(address)) g_handed_out_port.store(*port);
  std::lock_guard lock(standing().mutex);
  // If 4 was taken before and a kNotOurs came since, changes is 5 and the port stays disowned.
  if (standing().changes == changes_before) standing().disowned = false;
}

window_core::Ports window_ports() {
  return {read_daemon_port(), g_handed_out_port.load(), port_disowned()};
}

NavigationTarget window_navigation_target(std::string_view uri, std::string_view boot_page_uri) {
  return window_core::target_of(uri, boot_page_uri, window_ports());
}

}  // namespace korvel
