// What a crash of this process leaves behind: one line in daemon.log saying
// what failed and where (and, on Windows, a minidump beside it), written
// while the process dies. Nothing here keeps a crash from the system: the
// process still ends as it would have, so core dumps and the desktop's or
// Windows' own crash reporting see it.
//
// install_crash_trace runs once, first thing on the main thread, before any
// library sets up handlers of its own: handlers installed later (the web
// engine's) then see their faults first and pass the rest on to ours.
// set_crash_trace_dir is called once, from any thread, when the data
// directory is known: it copies what a crash needs into static storage, so
// that the crash itself allocates nothing.
//
// On Linux every thread Korvel starts holds a ThreadCrashStack for its whole
// life: a thread whose own stack ran out has no room left for the handler,
// and would end the process with no line at all.
#pragma once

#include <chrono>
#include <filesystem>

namespace korvel::platform {

void install_crash_trace();

// Where the trace goes from now on: daemon.log (and the minidumps) in
// `data_dir`. Until it is set, a crash leaves no trace. The directory is
// never created for a crash.
void set_crash_trace_dir(const std::filesystem::path& data_dir);

// Only for the test build of the program, whose crashes are played under
// Wine on loaded machines: how long a crashed thread waits for its trace
// before the process ends (30 s otherwise). Linux writes the trace on the
// crashed thread itself and has no such wait.
void set_crash_write_limit_for_testing(std::chrono::milliseconds limit);

// A stack of its own for the crash handler on the calling thread, from now
// until the object goes; the first thing a thread of Korvel's makes. Nothing
// on Windows, where the trace is written by a thread made for it.
class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();
  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace korvel::platform
