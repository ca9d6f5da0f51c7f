#include "tests/gl/allocations.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread: Mesa's and GStreamer's threads allocate too, at moments of
// their own, and must neither take the failure meant for the code under
// test nor add to its count. (Constant-initialised, so reading them needs no
// allocation of their own.)
thread_local long allocations = 0;
thread_local long failing_allocation = -1;  // counts down to the one that fails

void* allocate(std::size_t size) {
  ++allocations;
  if (failing_allocation >= 0 && --failing_allocation == -1) return nullptr;
  return std::malloc(size ? size : 1);
}
}  // namespace

long cpp_allocations() { return allocations; }

void fail_allocation(long skip) { failing_allocation = skip; }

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
