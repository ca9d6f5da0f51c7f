#include "tests/gl/allocations.h"

#include <cstdlib>
#include <new>

namespace {
// Mesa's threads allocate too: plain tallies, updated atomically.
long allocations = 0;
long failing_allocation = -1;  // counts down to the one that fails

void* allocate(std::size_t size) {
  __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
  if (__atomic_load_n(&failing_allocation, __ATOMIC_RELAXED) >= 0 &&
      __atomic_sub_fetch(&failing_allocation, 1, __ATOMIC_RELAXED) == -1) {
    return nullptr;
  }
  return std::malloc(size ? size : 1);
}
}  // namespace

long cpp_allocations() { return __atomic_load_n(&allocations, __ATOMIC_RELAXED); }

void fail_allocation(long skip) { __atomic_store_n(&failing_allocation, skip, __ATOMIC_RELAXED); }

// Every non-aligned form, so that allocation and release always pair up
// (the sanitizer runtime replaces the ones left out).
void* operator new(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
