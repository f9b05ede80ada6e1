// Compiled once per variant with -DOVRA_VARIANT=<namespace> and the
// variant's -O / frame-pointer options.
#include "tests/unwind/frames.h"

#include <alloca.h>
#include <stdlib.h>
#include <string.h>

namespace OVRA_VARIANT {
namespace {
struct Back {
  Probe probe;
  void *arg;
  int depth;
};

// Keeps calls out of tail position and locals in memory.
#define KEEP(x) asm volatile("" : : "r"(x) : "memory")
}  // namespace

__attribute__((noinline)) int recurse(int depth, Probe probe, void *arg) {
  volatile int local = depth;
  if (depth <= 0) {
    probe(arg);
  } else {
    recurse(depth - 1, probe, arg);
  }
  KEEP(&local);
  return local;
}

__attribute__((noinline)) int with_vla(int bytes, Probe probe, void *arg) {
  char buf[bytes];
  memset(buf, 1, sizeof buf);
  probe(arg);
  KEEP(buf);
  return buf[bytes - 1];
}

__attribute__((noinline)) int with_alloca(int bytes, Probe probe, void *arg) {
  char *buf = static_cast<char *>(alloca(bytes));
  memset(buf, 2, bytes);
  probe(arg);
  KEEP(buf);
  return buf[0];
}

// Only the probe call: no locals, no saved registers of its own.
__attribute__((noinline)) int leaf(Probe probe, void *arg) {
  probe(arg);
  asm volatile("" ::: "memory");
  return 0;
}

namespace {
int peer_back(void *p) {
  auto *b = static_cast<Back *>(p);
  return recurse(b->depth, b->probe, b->arg);
}
}  // namespace

__attribute__((noinline)) int through_peer(int depth, Probe probe, void *arg) {
  Back b = {probe, arg, depth};
  const int r = unwind_peer_call(depth, peer_back, &b);
  KEEP(&b);
  return r;
}

namespace {
thread_local Back *g_qsort_back;
int compare(const void *a, const void *b) {
  if (g_qsort_back != nullptr) {
    Back *back = g_qsort_back;
    g_qsort_back = nullptr;  // once per sort
    back->probe(back->arg);
  }
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}
}  // namespace

// The probe runs inside the C library's qsort (one thread at a time).
__attribute__((noinline)) int through_qsort(Probe probe, void *arg) {
  int v[4] = {4, 3, 2, 1};
  Back b = {probe, arg, 0};
  g_qsort_back = &b;
  qsort(v, 4, sizeof v[0], compare);
  KEEP(v);
  return v[0];
}

}  // namespace OVRA_VARIANT
