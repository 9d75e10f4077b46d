// Allocation-failure seam for one test executable: include this header in
// exactly one source file of that executable. It defines malloc, calloc,
// realloc, free and the replaceable operator new/delete, which forward to
// the next definitions in the process (the C library's, or the sanitizer
// runtime's in an ASan build, so LeakSanitizer still sees every block).
//
// While armed, each allocation is attributed by its call stack: the first
// frame that lies in the plug-in library or in the stand-in host decides.
// Allocations on behalf of the plug-in (its own, and those the C library
// and the C++ library make for it, such as a FILE in fopen) are counted,
// and the n-th of them fails; the host's own allocations are neither
// counted nor failed.
#ifndef KVO3_TESTS_FAILING_ALLOC_H
#define KVO3_TESTS_FAILING_ALLOC_H

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace failing_alloc {

struct address_range {
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  bool contains(uintptr_t a) const { return a >= lo && a < hi; }
};

struct state {
  bool armed = false;
  long fail_at = 0;  // 1-based index of the counted allocation that fails; 0: none
  long counted = 0;  // counted allocations since arm()
  bool injected = false;
  int depth = 0;  // inside the seam's own bookkeeping
  address_range plugin;
  address_range host;
};

// Plain zero-initialised globals: the functions below run before any
// constructor, and under ASan before its shadow memory exists, so they are
// not instrumented either.
#define KVO3_SEAM __attribute__((no_sanitize("address", "undefined")))

inline constinit state the_state{};
KVO3_SEAM inline state& st() { return the_state; }

using malloc_fn = void* (*)(std::size_t);
using calloc_fn = void* (*)(std::size_t, std::size_t);
using realloc_fn = void* (*)(void*, std::size_t);
using free_fn = void (*)(void*);

struct next_functions {
  malloc_fn malloc = nullptr;
  calloc_fn calloc = nullptr;
  realloc_fn realloc = nullptr;
  free_fn free = nullptr;
  bool resolving = false;
};

inline constinit next_functions the_next{};
KVO3_SEAM inline next_functions& next() { return the_next; }

// dlsym may allocate while the next functions are looked up: those blocks
// come from here and are never released.
alignas(16) inline unsigned char arena[64 * 1024];
inline std::size_t arena_used = 0;

KVO3_SEAM inline bool in_arena(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return b >= arena && b < arena + sizeof arena;
}

KVO3_SEAM inline void* arena_alloc(std::size_t n) {
  n = (n + 15) & ~std::size_t{15};
  if (arena_used + n > sizeof arena) std::abort();
  void* p = arena + arena_used;
  arena_used += n;
  return p;
}

KVO3_SEAM inline void resolve() {
  next_functions& f = next();
  if (f.malloc != nullptr) return;
  f.resolving = true;
  f.calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
  f.realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
  f.free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
  f.malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
  f.resolving = false;
}

KVO3_SEAM inline int note_object(dl_phdr_info* info, std::size_t, void*) {
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  address_range* r = nullptr;
  if (std::strstr(name, "libkvo3_daq_user") != nullptr) r = &st().plugin;
  if (std::strstr(name, "libkvo3_standin") != nullptr) r = &st().host;
  if (r == nullptr) return 0;
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[k];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (lo < r->lo) r->lo = lo;
    if (lo + ph.p_memsz > r->hi) r->hi = lo + ph.p_memsz;
  }
  return 0;
}

// Starts counting; the fail_at-th counted allocation fails (0: none).
KVO3_SEAM inline void arm(long fail_at) {
  state& s = st();
  if (s.plugin.hi == 0) dl_iterate_phdr(note_object, nullptr);
  s.fail_at = fail_at;
  s.counted = 0;
  s.injected = false;
  s.armed = true;
}

KVO3_SEAM inline void disarm() { st().armed = false; }

// True when this allocation is to fail.
// Walks the call stack (the unwinder is linked in, so nothing is loaded or
// allocated on the way) until a frame of the plug-in or the host.
KVO3_SEAM inline _Unwind_Reason_Code owner_of_frame(_Unwind_Context* ctx, void* arg) {
  int& owner = *static_cast<int*>(arg);
  const uintptr_t a = _Unwind_GetIP(ctx);
  if (st().plugin.contains(a))
    owner = 1;
  else if (st().host.contains(a))
    owner = 2;
  return owner == 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

KVO3_SEAM inline bool fail_now() {
  state& s = st();
  if (!s.armed || s.depth != 0) return false;
  ++s.depth;
  int owner = 0;  // 1: plug-in, 2: host
  _Unwind_Backtrace(owner_of_frame, &owner);
  --s.depth;
  if (owner != 1) return false;
  if (++s.counted != s.fail_at) return false;
  s.injected = true;
  return true;
}

}  // namespace failing_alloc

extern "C" {

KVO3_SEAM void* malloc(std::size_t n) {
  failing_alloc::next_functions& f = failing_alloc::next();
  if (f.malloc == nullptr) {
    if (f.resolving) return failing_alloc::arena_alloc(n);
    failing_alloc::resolve();
  }
  if (failing_alloc::fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return f.malloc(n);
}

KVO3_SEAM void* calloc(std::size_t n, std::size_t size) {
  failing_alloc::next_functions& f = failing_alloc::next();
  if (f.calloc == nullptr) {
    if (f.resolving) return failing_alloc::arena_alloc(n * size);  // the arena is zeroed
    failing_alloc::resolve();
  }
  if (failing_alloc::fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return f.calloc(n, size);
}

KVO3_SEAM void* realloc(void* p, std::size_t n) {
  failing_alloc::next_functions& f = failing_alloc::next();
  if (f.realloc == nullptr) failing_alloc::resolve();
  if (p != nullptr && failing_alloc::in_arena(p)) {
    void* q = malloc(n);
    if (q != nullptr)
      std::memcpy(q, p,
                  std::min(n, static_cast<std::size_t>(failing_alloc::arena + sizeof failing_alloc::arena -
                                                       static_cast<unsigned char*>(p))));
    return q;
  }
  if (failing_alloc::fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return f.realloc(p, n);
}

KVO3_SEAM void free(void* p) {
  if (p == nullptr || failing_alloc::in_arena(p)) return;
  failing_alloc::next_functions& f = failing_alloc::next();
  if (f.free == nullptr) failing_alloc::resolve();
  f.free(p);
}

}  // extern "C"

void* operator new(std::size_t n) {
  void* p = malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

#endif
