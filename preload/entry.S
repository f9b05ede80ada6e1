/* The preload's definitions of the wrapped calls, one per line of
 * wrap/wrapped_calls.def: each stands before the C library's (or the C++
 * runtime's) definition of the same name in the whole process, and jumps
 * to the library's entry point of the line, __wrap_<name>, which leads to
 * the one tracker. A jump, not a call: the function behind it returns
 * straight to the code that made the call, and a stack captured there
 * starts at that code's call site, as in a host linked with the wrap flags.
 *
 * Until the library has bound its side (its constructor), a call goes to
 * the early path instead (preload.cpp): the definition after the preload's,
 * untracked. A pointer from the small pool that serves the dynamic loader
 * while the preload looks its functions up never reaches the tracker. */

#define OVRA_POOL_BYTES 65536

#if defined(__x86_64__)

#if defined(__CET__) && (__CET__ & 1)
#define OVRA_BRANCH_TARGET endbr64
#else
#define OVRA_BRANCH_TARGET
#endif

/* A call whose first argument may be a block of the pool goes to the early
 * path with it. */
.macro OVRA_POOL_TEST
  lea ovra_preload_pool(%rip), %r11
  mov %rdi, %r10
  sub %r11, %r10
  cmp $OVRA_POOL_BYTES, %r10
  jb 1f
.endm

.macro OVRA_ENTRY name
  .text
  .globl \name
  .type \name, @function
  .p2align 4
\name:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  OVRA_POOL_CHECK \name
  cmpb $0, ovra_preload_bound(%rip)
  je 1f
  jmp *__wrap_\name@GOTPCREL(%rip)
1:
  jmp *ovra_early_\name(%rip)
  .cfi_endproc
  .size \name, . - \name
.endm

/* A call that returns twice (vfork): its child runs on the caller's stack
 * until it executes or exits, so the early path must leave no frame of its
 * own either. It asks for the definition after the preload's with a call,
 * made before anything is forked, then jumps to it. */
.macro OVRA_FORK_ENTRY name
  .text
  .globl \name
  .type \name, @function
  .p2align 4
\name:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  cmpb $0, ovra_preload_bound(%rip)
  je 1f
  jmp *__wrap_\name@GOTPCREL(%rip)
1:
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call ovra_preload_next_\name
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  jmp *%rax
  .cfi_endproc
  .size \name, . - \name
.endm

#elif defined(__aarch64__)

#if defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT
#define OVRA_BRANCH_TARGET bti c
#else
#define OVRA_BRANCH_TARGET
#endif

/* x16 and x17 are the intra-procedure-call scratch registers: free between
 * a call and the callee's first instruction. */
.macro OVRA_POOL_TEST
  adrp x16, ovra_preload_pool
  add x16, x16, #:lo12:ovra_preload_pool
  sub x17, x0, x16
  mov x16, #OVRA_POOL_BYTES
  cmp x17, x16
  b.lo 1f
.endm

.macro OVRA_ENTRY name
  .text
  .globl \name
  .type \name, %function
  .p2align 2
\name:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  OVRA_POOL_CHECK \name
  adrp x16, ovra_preload_bound
  ldrb w16, [x16, #:lo12:ovra_preload_bound]
  cbz w16, 1f
  adrp x16, :got:__wrap_\name
  ldr x16, [x16, #:got_lo12:__wrap_\name]
  br x16
1:
  adrp x16, ovra_early_\name
  ldr x16, [x16, #:lo12:ovra_early_\name]
  br x16
  .cfi_endproc
  .size \name, . - \name
.endm

.macro OVRA_FORK_ENTRY name
  .text
  .globl \name
  .type \name, %function
  .p2align 2
\name:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  adrp x16, ovra_preload_bound
  ldrb w16, [x16, #:lo12:ovra_preload_bound]
  cbz w16, 1f
  adrp x16, :got:__wrap_\name
  ldr x16, [x16, #:got_lo12:__wrap_\name]
  br x16
1:
  stp x29, x30, [sp, #-16]!
  .cfi_adjust_cfa_offset 16
  .cfi_rel_offset x29, 0
  .cfi_rel_offset x30, 8
  bl ovra_preload_next_\name
  ldp x29, x30, [sp], #16
  .cfi_adjust_cfa_offset -16
  .cfi_restore x29
  .cfi_restore x30
  br x0
  .cfi_endproc
  .size \name, . - \name
.endm

#else
#error "the preload exists for x86-64 and aarch64 only"
#endif

/* The calls that take a block back (free, realloc, reallocarray,
 * malloc_usable_size) look at the pool first. */
.macro OVRA_POOL_CHECK name
  .irp taker, free, realloc, reallocarray, malloc_usable_size
    .ifc \name,\taker
      OVRA_POOL_TEST
    .endif
  .endr
.endm

/* One entry per line; the line that says MARK (vfork) returns twice. */
#define OVRA_CALL(family, set, name, entry, ...) OVRA_ENTRY_##entry name;
#define OVRA_ENTRY_STUB OVRA_ENTRY
#define OVRA_ENTRY_FRAME OVRA_ENTRY
#define OVRA_ENTRY_MARK OVRA_FORK_ENTRY
#include "wrap/wrapped_calls.def"

.section .note.GNU-stack, "", %progbits
