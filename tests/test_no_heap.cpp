// The routines never touch the heap.  This test executable counts every
// call of the allocation functions (malloc, calloc, realloc, the aligned
// forms, free, and every operator new and delete): in a plain build by
// defining them here, which makes the dynamic linker bind the library's
// calls, if it had any, to these definitions; in a sanitizer build, whose
// runtime owns the allocator, through the runtime's allocation hooks.  Each
// routine is then called alone and must leave the counts unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "sphkern.h"
#include "support/workload.h"

namespace {

std::atomic<long> allocations{0};
std::atomic<long> releases{0};

void count_allocation() { allocations.fetch_add(1, std::memory_order_relaxed); }
void count_release() { releases.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

#if defined(SPHKERN_SANITIZED)

// From the sanitizer runtime's allocator interface (declared here: gcc does
// not install the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*,
                                                                           std::size_t),
                                                         void (*on_free)(const volatile void*));

namespace {

void on_allocation(const volatile void*, std::size_t) { count_allocation(); }
void on_release(const volatile void*) { count_release(); }

// Installed once, before main; the hooks see operator new and delete too,
// since the runtime routes them through the same allocator.
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release);

}  // namespace

#else

// glibc's own entry points behind malloc and friends.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  count_allocation();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count_allocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  count_release();
  __libc_free(p);
}
}  // extern "C"

namespace {

void* allocate_for_new(std::size_t size, std::size_t alignment) {
  count_allocation();
  void* p = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size)
                                                  : __libc_malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void release_for_delete(void* p) {
  count_release();
  __libc_free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate_for_new(n, 0); }
void* operator new[](std::size_t n) { return allocate_for_new(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_for_new(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_for_new(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  count_allocation();
  return __libc_malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  count_allocation();
  return __libc_malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { release_for_delete(p); }
void operator delete[](void* p) noexcept { release_for_delete(p); }
void operator delete(void* p, std::size_t) noexcept { release_for_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { release_for_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { release_for_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_for_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release_for_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release_for_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release_for_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release_for_delete(p); }

#endif  // SPHKERN_SANITIZED

namespace sphkern_test {
namespace {

constexpr routine_table LINKED{ls_, ridge_, cov_, sbf_, disboun_, sedisboun_, seselc_};

struct counts {
  long allocations;
  long releases;
};
counts now() { return {allocations.load(), releases.load()}; }

// The counters must see what they are meant to see, or the test below would
// pass for the wrong reason.  The calls go through volatile pointers so the
// compiler cannot drop the matched pairs.  (A sanitizer's realloc reports a
// release and an allocation, hence at least.)
TEST(NoHeap, CountersSeeEveryAllocationFunction) {
  void* (*volatile do_malloc)(std::size_t) = std::malloc;
  void* (*volatile do_calloc)(std::size_t, std::size_t) = std::calloc;
  void* (*volatile do_realloc)(void*, std::size_t) = std::realloc;
  void (*volatile do_free)(void*) = std::free;
  void* (*volatile do_new)(std::size_t) = static_cast<void* (*)(std::size_t)>(::operator new);
  void (*volatile do_delete)(void*) noexcept =
      static_cast<void (*)(void*) noexcept>(::operator delete);
  const counts before = now();
  void* a = do_malloc(24);
  void* b = do_calloc(3, 8);
  a = do_realloc(a, 4000);
  void* c = do_new(40);
  do_free(a);
  do_free(b);
  do_delete(c);
  const counts after = now();
  EXPECT_GE(after.allocations - before.allocations, 4);
  EXPECT_GE(after.releases - before.releases, 3);
}

// Sizes past the routines' internal block lengths (256 observations,
// columns and cached levels), so every stack buffer fills and refills.
workload_inputs large_workload() {
  workload_inputs in = make_workload(0x4ea9);
  in.m = 300;
  in.h.resize(300);
  for (std::size_t k = 0; k < in.h.size(); ++k) in.h[k] = 0.9 * double(k) / 300.0;
  in.lev.assign(in.lev.size(), 280);
  in.n = 300;
  in.lat.resize(300, 0.25);
  in.lon.resize(300, -1.5);
  in.point_lev.resize(300, 270);
  return in;
}

TEST(NoHeap, NoRoutineCallsAnAllocationFunction) {
  for (const workload_inputs& in : {make_workload(0x4ea8), large_workload()}) {
    workload_outputs out = make_outputs(in);
    for (const routine_call& r : ALL_ROUTINES) {
      const counts before = now();
      r.call(LINKED, in, out);
      const counts after = now();
      EXPECT_EQ(after.allocations - before.allocations, 0) << r.name << " allocated";
      EXPECT_EQ(after.releases - before.releases, 0) << r.name << " freed";
    }
  }
}

}  // namespace
}  // namespace sphkern_test
