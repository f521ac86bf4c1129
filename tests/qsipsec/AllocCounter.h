// Counts heap allocations by wrapping the process's allocator. Include it in
// exactly one source file of a test program. Sanitizers own the allocator,
// so counting is off there (KYVEL_COUNT_ALLOCS stays undefined).
#pragma once

#include <stddef.h>

#include <functional>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KYVEL_COUNT_ALLOCS 1
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_calloc(size_t, size_t);
namespace {
long g_allocs = 0;
bool g_counting = false;
}  // namespace
extern "C" void* malloc(size_t n) {
    if (g_counting) ++g_allocs;
    return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
    if (g_counting) ++g_allocs;
    return __libc_realloc(p, n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (g_counting) ++g_allocs;
    return __libc_calloc(a, b);
}

namespace {
long countAllocs(const std::function<void()>& f) {
    g_allocs = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_allocs;
}
}  // namespace
#endif
