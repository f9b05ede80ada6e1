/* The memory wrappers, one per MEMORY line of wrap/wrapped_calls.def. Each one is a single indirect jump through
 * its dispatch pointer, so it adds no frame of its own: the function behind
 * the pointer returns straight to the host's caller, and a stack captured
 * there starts at the host function that called malloc. A C wrapper could
 * not promise this at every optimisation level (at -O0 GCC never emits the
 * tail call). The dispatch pointers are hidden, so they are reached
 * PC-relative without a GOT entry. */

#if defined(__x86_64__)

#define OVRA_WRAP(name, slot)        \
  .text;                             \
  .p2align 4;                        \
  .globl name;                       \
  .type name, @function;             \
name:                                \
  .cfi_startproc;                    \
  jmp *slot(%rip);                   \
  .cfi_endproc;                      \
  .size name, . - name

#elif defined(__aarch64__)

/* x16 is the intra-procedure-call scratch register; "br x16" is also what a
 * "bti c" landing pad of the target accepts. */
#define OVRA_WRAP(name, slot)        \
  .text;                             \
  .p2align 4;                        \
  .globl name;                       \
  .type name, %function;             \
name:                                \
  .cfi_startproc;                    \
  adrp x16, slot;                    \
  ldr x16, [x16, :lo12:slot];        \
  br x16;                            \
  .cfi_endproc;                      \
  .size name, . - name

#else
#error "allocation wrappers: unsupported architecture"
#endif

#define OVRA_CALL(family, set, name, entry, slot, ...) OVRA_CALL_##family##_##entry(name, slot)
#define OVRA_CALL_MEMORY_STUB(name, slot) OVRA_WRAP(__wrap_##name, slot)
#define OVRA_CALL_DESCRIPTORS_STUB(name, slot)
#define OVRA_CALL_DESCRIPTORS_FRAME(name, slot)
#define OVRA_CALL_DESCRIPTORS_MARK(name, slot)
#include "wrap/wrapped_calls.def"

#if defined(__linux__)
  .section .note.GNU-stack, "", %progbits
#endif
