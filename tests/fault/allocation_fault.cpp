#include "fault/allocation_fault.h"

#include <cstdlib>
#include <new>

namespace korvel::fault {
namespace {

// Allocations left on this thread before one fails; 0 when disarmed.
thread_local long t_allocations_left = 0;

void* allocate(std::size_t size) {
  if (t_allocations_left > 0 && --t_allocations_left == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void fail_allocation_after(long n) { t_allocations_left = n; }

bool disarm_allocation_failure() {
  bool unreached = t_allocations_left > 0;
  t_allocations_left = 0;
  return unreached;
}

}  // namespace korvel::fault

// The library's nothrow and array forms end in these two.
void* operator new(std::size_t size) { return korvel::fault::allocate(size); }
void* operator new[](std::size_t size) { return korvel::fault::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
