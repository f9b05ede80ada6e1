// The second shared library of the capture tests.
extern "C" __attribute__((visibility("default"), noinline)) int unwind_peer_call(int depth, int (*back)(void *),
                                                                                  void *arg) {
  volatile int keep = depth;
  int r = depth <= 0 ? back(arg) : unwind_peer_call(depth - 1, back, arg);
  asm volatile("" ::: "memory");
  return r + keep;
}
