/* Wrapper entry points of the descriptor calls whose line in
 * wrap/wrapped_calls.def says STUB (pipe, socket, mmap, close, dup, fopen,
 * and the rest): each loads its dispatch slot and jumps to the function in
 * it. Written in assembly so that no compiler, at no
 * optimisation level and with no instrumentation, gives them a frame of
 * their own: the function in the slot gets the host's arguments and return
 * address untouched, returns straight to the host, and a stack captured
 * behind it starts at the host's call site.
 *
 * The slots are hidden words of this library, reached PC-relative. One
 * aligned pointer-sized load reads a slot whole. */

#if defined(__x86_64__)

#if defined(__CET__) && (__CET__ & 1)
#define OVRA_BRANCH_TARGET endbr64
#else
#define OVRA_BRANCH_TARGET
#endif

.macro OVRA_TAIL_STUB name, slot
  .hidden \slot
  .text
  .globl \name
  .type \name, @function
  .p2align 4
\name:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  jmp *\slot(%rip)
  .cfi_endproc
  .size \name, . - \name
.endm

#elif defined(__aarch64__)

#if defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT
#define OVRA_BRANCH_TARGET bti c
#else
#define OVRA_BRANCH_TARGET
#endif

/* x16 is the intra-procedure-call scratch register: free to clobber
 * between a call and the callee's first instruction, and accepted by a
 * "bti c" landing pad. */
.macro OVRA_TAIL_STUB name, slot
  .hidden \slot
  .text
  .globl \name
  .type \name, %function
  .p2align 2
\name:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  adrp x16, \slot
  ldr x16, [x16, #:lo12:\slot]
  br x16
  .cfi_endproc
  .size \name, . - \name
.endm

#else
#error "frameless descriptor wrappers exist for x86-64 and aarch64 only"
#endif

/* One stub per DESCRIPTORS line whose entry is STUB. */
#define OVRA_CALL(family, set, name, entry, slot, ...) OVRA_FD_STUB_##family##_##entry(name, slot)
#define OVRA_FD_STUB_DESCRIPTORS_STUB(name, slot) OVRA_TAIL_STUB __wrap_##name, slot
#define OVRA_FD_STUB_DESCRIPTORS_FRAME(name, slot)
#define OVRA_FD_STUB_MEMORY_STUB(name, slot)
#define OVRA_FD_STUB_MEMORY_FRAME(name, slot)
#include "wrap/wrapped_calls.def"

.section .note.GNU-stack, "", %progbits
