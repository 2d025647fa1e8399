#pragma once
// Replaces the global allocation operators with counting ones, so that a test or benchmark can
// see that a path makes no heap allocation. Include it in exactly one source file of a program.
#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free; GCC cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qxr::test {
/// Heap allocations made by this program so far.
inline std::atomic<long long> g_allocations{0};
}  // namespace qxr::test

void* operator new(std::size_t size) {
    qxr::test::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The engine creates its index with the nothrow form; it must pair with the free below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    qxr::test::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
