// Counts every heap allocation of the program that includes it: it
// replaces the global operator new, so include it in one file per program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace countingnew {
inline std::atomic<unsigned long long> allocations{0};
// Blocks given back, so allocations - frees is what is still held.
inline std::atomic<unsigned long long> frees{0};
inline unsigned long long held() { return allocations.load() - frees.load(); }
}  // namespace countingnew

// ThreadSanitizer brings an operator new of its own, and two do not link:
// there nothing is counted, so a check of what is held passes trivially.
#if defined(__SANITIZE_THREAD__)
#define COUNTING_NEW_OFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COUNTING_NEW_OFF 1
#endif
#endif

#ifndef COUNTING_NEW_OFF
// g++ sees the malloc behind the replaced new and the free behind delete
// and would warn at inlined pairs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  countingnew::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) countingnew::frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) countingnew::frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
#endif
