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
 * aligned pointer-sized load reads a slot whole.
 *
 * __wrap_vfork, the line that says MARK, is written here by hand. It counts
 * the vfork in flight (ovra_vforks_in_flight, platform/ids.cpp) from before
 * it calls the platform's vfork until that call has returned in the parent,
 * made or failed, and otherwise lets the platform's vfork run as the host
 * called it. The child runs in the parent's memory until it execs or
 * exits; while the count is not 0 the tracer and the platform layer ask the
 * kernel which process they are in, and otherwise trust what they noted.
 *
 * The child also runs on the parent's stack: once the call has returned in
 * it, whatever it pushes (the host's next call) overwrites what lay at and
 * below the return address of the host's call to the wrapper. So the parent
 * keeps nothing it needs there. The host's return address waits in a
 * callee-saved register, which the platform's vfork gives back as any
 * function does; the host's values of that register and of a second one,
 * which holds the place of the save, wait in a save of the calling thread's
 * (ovra_vfork_depth, platform/ids.cpp), which the child only reads. A signal handler
 * that vforks inside the wrapper (or a child that vforks again) takes the
 * next save. Past OVRA_VFORK_NESTING saves the count is raised for good and
 * the call goes straight to the platform's vfork: the process is then
 * always asked, slower but never wrong. */

#include "platform/vfork_saves.h"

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

/* The parent returns with ret, to the return address the host's call
 * pushed, written back in its place; the shadow stack, if the process has
 * one, holds that address, and the platform's vfork has taken back its own.
 * The child jumps to it instead, as the C library's vfork does in the
 * child: it leaves the shadow stack that it shares with the parent as it
 * is, so that its calls do not overwrite the parent's entries (a child that
 * returns from the function that called vfork faults, as it would without
 * the wrapper). The call to vfork is made with the stack aligned as at any
 * call; the slot it skips holds nothing. */
  .hidden ovra_vforks_in_flight
  .hidden ovra_vfork_depth
  .hidden ovra_system_vfork
  .text
  .globl __wrap_vfork
  .type __wrap_vfork, @function
  .p2align 4
__wrap_vfork:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  movq ovra_vfork_depth@gottpoff(%rip), %rax   /* this thread's saves, from %fs */
  movq %fs:(%rax), %rcx                          /* their depth */
  cmpq $OVRA_VFORK_NESTING, %rcx
  jae 3f
  movq %rcx, %rdx
  shlq $4, %rdx
  leaq 8(%rax,%rdx), %rdx                        /* the next save */
  movq %rbx, %fs:(%rdx)
  movq %r12, %fs:8(%rdx)
  movq %rdx, %r12
  .cfi_undefined %r12
  movq (%rsp), %rbx                              /* the host's return address */
  .cfi_undefined %rbx
  .cfi_register %rip, %rbx
  addq $1, %rcx
  movq %rcx, %fs:(%rax)
  lock addl $1, ovra_vforks_in_flight(%rip)
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call ovra_system_vfork                         /* the platform's vfork, in %rax */
  call *%rax
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  testl %eax, %eax
  jz 2f
  /* The parent: a child's pid, or -1 with errno set. */
  .cfi_remember_state
  movq %rbx, (%rsp)
  .cfi_offset %rip, -8
  lock subl $1, ovra_vforks_in_flight(%rip)
  movq ovra_vfork_depth@gottpoff(%rip), %rcx
  subq $1, %fs:(%rcx)
  movq %fs:(%r12), %rbx
  movq %fs:8(%r12), %r12
  .cfi_same_value %rbx
  .cfi_same_value %r12
  ret
  .cfi_restore_state
2:
  /* The child: writes nothing of the parent's. */
  movq %rbx, %rcx
  .cfi_register %rip, %rcx
  movq %fs:(%r12), %rbx
  movq %fs:8(%r12), %r12
  .cfi_same_value %rbx
  .cfi_same_value %r12
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  notrack jmp *%rcx
3:
  lock addl $1, ovra_vforks_in_flight(%rip)
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call ovra_system_vfork
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  jmp *%rax
  .cfi_endproc
  .size __wrap_vfork, . - __wrap_vfork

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

/* The return address comes in x30 and goes back there; neither the parent
 * nor the child ever stores it. The count is raised with an exclusive
 * pair, which every 64-bit ARM has. */
.macro OVRA_ADD_IN_FLIGHT delta
  adrp x9, ovra_vforks_in_flight
  add x9, x9, #:lo12:ovra_vforks_in_flight
1:
  ldxr w10, [x9]
  add w10, w10, #\delta
  stxr w11, w10, [x9]
  cbnz w11, 1b
.endm

/* x9 = this thread's saves */
.macro OVRA_THREAD_SAVES
  mrs x9, tpidr_el0
  adrp x10, :gottprel:ovra_vfork_depth
  ldr x10, [x10, #:gottprel_lo12:ovra_vfork_depth]
  add x9, x9, x10
.endm

  .hidden ovra_vforks_in_flight
  .hidden ovra_vfork_depth
  .hidden ovra_system_vfork
  .text
  .globl __wrap_vfork
  .type __wrap_vfork, %function
  .p2align 2
__wrap_vfork:
  .cfi_startproc
  OVRA_BRANCH_TARGET
  OVRA_THREAD_SAVES
  ldr x10, [x9]                   /* their depth */
  cmp x10, #OVRA_VFORK_NESTING
  b.hs 3f
  add x11, x9, x10, lsl #4
  add x11, x11, #8                /* the next save */
  stp x19, x20, [x11]
  mov x20, x11
  .cfi_undefined x20
  mov x19, x30                    /* the host's return address */
  .cfi_undefined x19
  .cfi_register x30, x19
  add x10, x10, #1
  str x10, [x9]
  OVRA_ADD_IN_FLIGHT 1
  bl ovra_system_vfork            /* the platform's vfork, in x0 */
  blr x0
  mov x30, x19
  .cfi_same_value x30
  cbz w0, 2f
  /* The parent: a child's pid, or -1 with errno set. */
  OVRA_ADD_IN_FLIGHT -1
  OVRA_THREAD_SAVES
  ldr x10, [x9]
  sub x10, x10, #1
  str x10, [x9]
2:
  /* The child comes here at once: it writes nothing of the parent's. */
  mov x9, x20
  ldp x19, x20, [x9]
  .cfi_same_value x19
  .cfi_same_value x20
  ret
3:
  OVRA_ADD_IN_FLIGHT 1
  stp x29, x30, [sp, #-16]!
  .cfi_adjust_cfa_offset 16
  .cfi_rel_offset x29, 0
  .cfi_rel_offset x30, 8
  bl ovra_system_vfork
  ldp x29, x30, [sp], #16
  .cfi_adjust_cfa_offset -16
  .cfi_restore x29
  .cfi_restore x30
  mov x16, x0
  br x16
  .cfi_endproc
  .size __wrap_vfork, . - __wrap_vfork

#else
#error "frameless descriptor wrappers exist for x86-64 and aarch64 only"
#endif

/* One stub per DESCRIPTORS line whose entry is STUB. */
#define OVRA_CALL(family, set, name, entry, slot, ...) OVRA_FD_STUB_##family##_##entry(name, slot)
#define OVRA_FD_STUB_DESCRIPTORS_STUB(name, slot) OVRA_TAIL_STUB __wrap_##name, slot
#define OVRA_FD_STUB_DESCRIPTORS_FRAME(name, slot)
#define OVRA_FD_STUB_DESCRIPTORS_MARK(name, slot)
#define OVRA_FD_STUB_MEMORY_STUB(name, slot)
#define OVRA_FD_STUB_MEMORY_FRAME(name, slot)
#include "wrap/wrapped_calls.def"

.section .note.GNU-stack, "", %progbits
