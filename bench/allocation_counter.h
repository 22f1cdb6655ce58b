// Counts the heap allocations of a benchmark program: replaces the global
// operator new and delete.  Include it in the one source file of a benchmark
// and read allocation_count() before and after the timed loops.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace vantor_bench {
inline std::atomic<long> allocations{0};
inline long allocation_count() { return allocations.load(std::memory_order_relaxed); }
}  // namespace vantor_bench

void* operator new(std::size_t size)
{
    vantor_bench::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
