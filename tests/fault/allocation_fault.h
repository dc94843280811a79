// A seam for allocation failures: the test binary's own operator new, which
// throws std::bad_alloc at a chosen allocation of the calling thread.
#pragma once

namespace korvel::fault {

// The `n`th allocation from now on this thread (1 = the next) throws, once.
void fail_allocation_after(long n);
// No allocation of this thread fails. Returns whether the armed failure was
// never reached.
bool disarm_allocation_failure();

}  // namespace korvel::fault
