// A C++ host linked as a camera process is: its own objects wrapped, so its
// malloc reaches the memory tracer. Built twice: with a global operator new
// and delete of its own that call malloc and free (OVRA_HOST_OWN_NEW), and
// with the C++ runtime linked in statically, whose operator new then calls
// the wrapped malloc too. It traces a few blocks, one of them through
// operator new, and exits with them outstanding: the library's destructor
// prints the report.
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include <ovracamera_dbg/cam_memleak.h>

#ifdef OVRA_HOST_OWN_NEW
void *operator new(size_t n) {
  void *p = malloc(n != 0 ? n : 1);
  if (p == nullptr) abort();
  return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return malloc(n != 0 ? n : 1); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return malloc(n != 0 ? n : 1); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#endif

extern "C" {
// Reachable from here, so that a leak checker does not count them.
void *volatile host_blocks[3];

__attribute__((noinline)) void *host_leak_malloc() {
  void *p = malloc(200);
  asm volatile("" ::: "memory");
  return p;
}
__attribute__((noinline)) void *host_leak_new() {
  void *p = new char[300];
  asm volatile("" ::: "memory");
  return p;
}
}

int main() {
  enable_memleak_trace();
  host_blocks[0] = host_leak_malloc();
  host_blocks[1] = host_leak_new();
  host_blocks[2] = host_leak_malloc();
  puts("host: blocks left traced");
  return 0;
}
