#pragma once
// Counts the process's live heap and its peak by wrapping the allocator
// (Qt's allocations included). Include in exactly one source of a benchmark
// executable; each benchmark is a program of its own.
#include <atomic>
#include <cstddef>
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace tovi::bench::heap {

inline std::atomic<long long> g_live{0};
inline std::atomic<long long> g_peak{0};

inline void grew(void *p) {
    if (!p)
        return;
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) + static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

inline void shrinking(void *p) {
    if (p)
        g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace tovi::bench::heap


extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    tovi::bench::heap::grew(p);
    return p;
}
void *calloc(size_t n, size_t s) {
    void *p = __libc_calloc(n, s);
    tovi::bench::heap::grew(p);
    return p;
}
void *realloc(void *old, size_t n) {
    tovi::bench::heap::shrinking(old);
    void *p = __libc_realloc(old, n);
    tovi::bench::heap::grew(p);
    if (!p && n)
        tovi::bench::heap::grew(old); // failed: the old block stays
    return p;
}
void free(void *p) {
    tovi::bench::heap::shrinking(p);
    __libc_free(p);
}
void *memalign(size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    tovi::bench::heap::grew(p);
    return p;
}
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    if (!p)
        return 12; // ENOMEM
    tovi::bench::heap::grew(p);
    *out = p;
    return 0;
}
void *aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}
}

namespace tovi::bench::heap {

// Starts a new peak from the heap as it is now; returns the live size.
inline long long resetPeak() {
    g_peak.store(g_live.load());
    return g_live.load();
}

inline long long peak() {
    return g_peak.load();
}

inline long long live() {
    return g_live.load();
}

} // namespace tovi::bench::heap
