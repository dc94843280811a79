/*
 * Keeps one process-wide set of timings, shared by reference and replaced whole.
 */
#include "supervisor/timings.h"

namespace korvel {
namespace {
SupervisionTimings g_timings;
}  // namespace

const SupervisionTimings& timings() { return g_timings; }

void set_timings_for_testing(const SupervisionTimings& t) { g_timings = t; }

}  // namespace korvel
