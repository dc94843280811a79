// What a build may change before the start-up. The shipped program changes
// nothing; the test build of the program (its own executable, never installed
// or packaged) takes the intervals a test asks for, so that no outside input
// can shorten the supervision of the program users run.
#pragma once

namespace korvel {

// Called by the entry before anything else reads the timings.
void apply_build_seams();

}  // namespace korvel
