/* int vfork_keeping_registers(int mode, int *parent_mismatch)
 *
 * Fills every callee-saved register with a pattern of its own, and a word of
 * its frame above the call with another, then calls vfork (the host's call:
 * the program is linked with the wrapping of it). In the child it checks the
 * registers and calls vfork_child_goes_on(mismatch, mode), which never
 * returns. In the parent (or when vfork failed) it checks the registers and
 * the frame word, stores the mismatch in *parent_mismatch and returns what
 * vfork returned. A mismatch has a bit per register (or the frame word)
 * that did not come back as it was. The patterns differ with the mode, so
 * that a child that vforks again fills the registers differently. */

#if defined(__x86_64__)

/* The patterns are xored with the mode's salt, at 32(%rsp). */
.macro CHECK reg, pattern, bit
  movabsq $\pattern, %r9
  xorq 32(%rsp), %r9
  cmpq %r9, \reg
  je 91f
  orl $\bit, %r8d
91:
.endm

.macro CHECK_ALL
  xorl %r8d, %r8d
  CHECK %rbx, 0x1b1b1b1b1b1b1b01, 0x1
  CHECK %rbp, 0x1b1b1b1b1b1b1b02, 0x2
  CHECK %r12, 0x1b1b1b1b1b1b1b03, 0x4
  CHECK %r13, 0x1b1b1b1b1b1b1b04, 0x8
  CHECK %r14, 0x1b1b1b1b1b1b1b05, 0x10
  CHECK %r15, 0x1b1b1b1b1b1b1b06, 0x20
.endm

  .text
  .globl vfork_keeping_registers
  .type vfork_keeping_registers, @function
  .p2align 4
vfork_keeping_registers:
  .cfi_startproc
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  pushq %r12
  .cfi_adjust_cfa_offset 8
  pushq %r13
  .cfi_adjust_cfa_offset 8
  pushq %r14
  .cfi_adjust_cfa_offset 8
  pushq %r15
  .cfi_adjust_cfa_offset 8
  subq $40, %rsp
  .cfi_adjust_cfa_offset 40
  movl %edi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movslq %edi, %rax
  shlq $40, %rax
  movq %rax, 32(%rsp)
  movabsq $0x5a5a5a5a5a5a5a07, %rcx
  xorq %rax, %rcx
  movq %rcx, 16(%rsp)
  movabsq $0x1b1b1b1b1b1b1b01, %rbx
  xorq %rax, %rbx
  movabsq $0x1b1b1b1b1b1b1b02, %rbp
  xorq %rax, %rbp
  movabsq $0x1b1b1b1b1b1b1b03, %r12
  xorq %rax, %r12
  movabsq $0x1b1b1b1b1b1b1b04, %r13
  xorq %rax, %r13
  movabsq $0x1b1b1b1b1b1b1b05, %r14
  xorq %rax, %r14
  movabsq $0x1b1b1b1b1b1b1b06, %r15
  xorq %rax, %r15
  call vfork@PLT
  testl %eax, %eax
  jnz 1f
  CHECK_ALL
  movl %r8d, %edi
  movl 0(%rsp), %esi
  xorl %ebp, %ebp
  call vfork_child_goes_on@PLT
  ud2
1:
  CHECK_ALL
  CHECK 16(%rsp), 0x5a5a5a5a5a5a5a07, 0x40
  movq 8(%rsp), %rdx
  movl %r8d, (%rdx)
  addq $40, %rsp
  .cfi_adjust_cfa_offset -40
  popq %r15
  .cfi_adjust_cfa_offset -8
  popq %r14
  .cfi_adjust_cfa_offset -8
  popq %r13
  .cfi_adjust_cfa_offset -8
  popq %r12
  .cfi_adjust_cfa_offset -8
  popq %rbp
  .cfi_adjust_cfa_offset -8
  popq %rbx
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .size vfork_keeping_registers, . - vfork_keeping_registers

#elif defined(__aarch64__)

/* x9 to x11 and x13 are scratch; the mismatch builds up in w11; the
 * patterns are xored with the mode's salt, in x13. */
.macro CHECK_X reg, pattern, bit
  ldr x9, =\pattern
  eor x9, x9, x13
  cmp \reg, x9
  b.eq 91f
  orr w11, w11, #\bit
91:
.endm

.macro CHECK_D reg, pattern, bit
  fmov x10, \reg
  CHECK_X x10, \pattern, \bit
.endm

.macro CHECK_ALL
  mov w11, #0
  ldr x13, [sp, #184]
  CHECK_X x19, 0x1b1b1b1b1b1b1b01, 0x1
  CHECK_X x20, 0x1b1b1b1b1b1b1b02, 0x2
  CHECK_X x21, 0x1b1b1b1b1b1b1b03, 0x4
  CHECK_X x22, 0x1b1b1b1b1b1b1b04, 0x8
  CHECK_X x23, 0x1b1b1b1b1b1b1b05, 0x10
  CHECK_X x24, 0x1b1b1b1b1b1b1b06, 0x20
  CHECK_X x25, 0x1b1b1b1b1b1b1b07, 0x40
  CHECK_X x26, 0x1b1b1b1b1b1b1b08, 0x80
  CHECK_X x27, 0x1b1b1b1b1b1b1b09, 0x100
  CHECK_X x28, 0x1b1b1b1b1b1b1b0a, 0x200
  CHECK_X x29, 0x1b1b1b1b1b1b1b0b, 0x400
  CHECK_D d8, 0x2d2d2d2d2d2d2d01, 0x800
  CHECK_D d9, 0x2d2d2d2d2d2d2d02, 0x1000
  CHECK_D d10, 0x2d2d2d2d2d2d2d03, 0x2000
  CHECK_D d11, 0x2d2d2d2d2d2d2d04, 0x4000
  CHECK_D d12, 0x2d2d2d2d2d2d2d05, 0x8000
  CHECK_D d13, 0x2d2d2d2d2d2d2d06, 0x10000
  CHECK_D d14, 0x2d2d2d2d2d2d2d07, 0x20000
  CHECK_D d15, 0x2d2d2d2d2d2d2d08, 0x40000
.endm

.macro FILL_X reg, pattern
  ldr \reg, =\pattern
  eor \reg, \reg, x13
.endm

.macro FILL_D reg, pattern
  FILL_X x9, \pattern
  fmov \reg, x9
.endm

  .text
  .globl vfork_keeping_registers
  .type vfork_keeping_registers, %function
  .p2align 2
vfork_keeping_registers:
  .cfi_startproc
  stp x29, x30, [sp, #-192]!
  .cfi_def_cfa_offset 192
  .cfi_offset x29, -192
  .cfi_offset x30, -184
  stp x19, x20, [sp, #16]
  stp x21, x22, [sp, #32]
  stp x23, x24, [sp, #48]
  stp x25, x26, [sp, #64]
  stp x27, x28, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  str w0, [sp, #160]
  str x1, [sp, #168]
  sxtw x13, w0
  lsl x13, x13, #40
  str x13, [sp, #184]
  FILL_X x9, 0x5a5a5a5a5a5a5a07
  str x9, [sp, #176]
  FILL_X x19, 0x1b1b1b1b1b1b1b01
  FILL_X x20, 0x1b1b1b1b1b1b1b02
  FILL_X x21, 0x1b1b1b1b1b1b1b03
  FILL_X x22, 0x1b1b1b1b1b1b1b04
  FILL_X x23, 0x1b1b1b1b1b1b1b05
  FILL_X x24, 0x1b1b1b1b1b1b1b06
  FILL_X x25, 0x1b1b1b1b1b1b1b07
  FILL_X x26, 0x1b1b1b1b1b1b1b08
  FILL_X x27, 0x1b1b1b1b1b1b1b09
  FILL_X x28, 0x1b1b1b1b1b1b1b0a
  FILL_X x29, 0x1b1b1b1b1b1b1b0b
  FILL_D d8, 0x2d2d2d2d2d2d2d01
  FILL_D d9, 0x2d2d2d2d2d2d2d02
  FILL_D d10, 0x2d2d2d2d2d2d2d03
  FILL_D d11, 0x2d2d2d2d2d2d2d04
  FILL_D d12, 0x2d2d2d2d2d2d2d05
  FILL_D d13, 0x2d2d2d2d2d2d2d06
  FILL_D d14, 0x2d2d2d2d2d2d2d07
  FILL_D d15, 0x2d2d2d2d2d2d2d08
  bl vfork
  cbnz w0, 1f
  CHECK_ALL
  mov w0, w11
  ldr w1, [sp, #160]
  mov x29, #0
  bl vfork_child_goes_on
  brk #0
1:
  mov w12, w0
  CHECK_ALL
  ldr x10, [sp, #176]
  CHECK_X x10, 0x5a5a5a5a5a5a5a07, 0x80000
  ldr x10, [sp, #168]
  str w11, [x10]
  mov w0, w12
  ldp x19, x20, [sp, #16]
  ldp x21, x22, [sp, #32]
  ldp x23, x24, [sp, #48]
  ldp x25, x26, [sp, #64]
  ldp x27, x28, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  ldp x29, x30, [sp], #192
  .cfi_def_cfa_offset 0
  ret
  .ltorg
  .cfi_endproc
  .size vfork_keeping_registers, . - vfork_keeping_registers

#endif

.section .note.GNU-stack, "", %progbits
