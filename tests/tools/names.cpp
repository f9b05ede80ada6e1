// Functions whose debug information has no linkage name: a member function
// and two overloads of internal linkage (an anonymous-namespace type in the
// signature, static), and a helper of the anonymous namespace inlined into
// the exported entry. leak_report_names() fills out[] with an address inside
// each (the call of probe() there), for the symbolisation test.
#include <stdint.h>

namespace cam {
namespace {

struct State {
  int v;
};

__attribute__((noinline, noclone)) void probe(uintptr_t *out) {
  *out = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  asm volatile("" ::: "memory");
}

inline __attribute__((always_inline)) void Drain(State *s, uintptr_t *out) {
  probe(out);
  s->v += 2;
}

}  // namespace

class Pipeline {
 public:
  int Stage(State *s, uintptr_t *out) const;
};

__attribute__((noinline, noclone)) int Pipeline::Stage(State *s, uintptr_t *out) const {
  probe(out);
  return s->v + 1;
}

static __attribute__((noinline, noclone)) long Flush(long v, uintptr_t *out) {
  probe(out);
  return v * 3;
}

static __attribute__((noinline, noclone)) int Flush(int v, uintptr_t *out) {
  probe(out);
  return v * 5;
}

}  // namespace cam

extern "C" __attribute__((visibility("default"))) int leak_report_names(uintptr_t *out) {
  cam::State s{1};
  const cam::Pipeline p;
  int r = p.Stage(&s, &out[0]);
  r += static_cast<int>(cam::Flush(7L, &out[1]));
  r += cam::Flush(7, &out[2]);
  cam::Drain(&s, &out[3]);
  return r + s.v;
}
