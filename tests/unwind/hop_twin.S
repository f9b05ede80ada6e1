/* unwind_hop(fn, arg) calls fn(arg), built twice into two loadable modules
   whose frames have the same size (so everything the callee puts on the
   stack lands at the same addresses either way) and the call at the same
   offset, but different unwind rules: one finds its caller through the
   frame pointer it sets up, the other through the stack pointer, leaving
   the frame pointer alone. Either rule applied to the other frame gives a
   stack that unwinds without a fault but with a wrong caller. */
        .text
        .globl  unwind_hop
        .type   unwind_hop, %function
unwind_hop:
        .cfi_startproc
#if defined(__x86_64__)
#if defined(HOP_WITH_FP)
        push    %rbp                    /* 1 byte */
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        mov     %rsp, %rbp              /* 3 bytes */
        .cfi_def_cfa_register %rbp
#else
        sub     $8, %rsp                /* 4 bytes */
        .cfi_def_cfa_offset 16
#endif
        mov     %rdi, %rax
        mov     %rsi, %rdi
        call    *%rax
#if defined(HOP_WITH_FP)
        pop     %rbp
        .cfi_def_cfa %rsp, 8
#else
        add     $8, %rsp
        .cfi_def_cfa_offset 8
#endif
        ret
#elif defined(__aarch64__)
#if defined(HOP_WITH_FP)
        stp     x29, x30, [sp, -16]!
        .cfi_def_cfa_offset 16
        .cfi_offset 29, -16
        .cfi_offset 30, -8
        mov     x29, sp
        .cfi_def_cfa_register 29
#else
        sub     sp, sp, #16
        .cfi_def_cfa_offset 16
        str     x30, [sp, 8]
        .cfi_offset 30, -8
#endif
        mov     x2, x0
        mov     x0, x1
        blr     x2
#if defined(HOP_WITH_FP)
        ldp     x29, x30, [sp], 16
#else
        ldr     x30, [sp, 8]
        add     sp, sp, #16
#endif
        .cfi_def_cfa sp, 0
        ret
#else
#error "no hop frame for this architecture"
#endif
        .cfi_endproc
        .size   unwind_hop, .-unwind_hop
        .section .note.GNU-stack,"",%progbits
