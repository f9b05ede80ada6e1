/* unwind_hop(fn, arg) calls fn(arg). Built twice into two loadable modules:
   both variants put the call at the same offset, but with different frame
   layouts and unwind rules, so a rule kept for one after it is unloaded
   gives a wrong caller in the other when it is loaded at the same address. */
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
        sub     $0x18, %rsp             /* 4 bytes */
        .cfi_def_cfa_offset 32
#endif
        mov     %rdi, %rax
        mov     %rsi, %rdi
        call    *%rax
#if defined(HOP_WITH_FP)
        pop     %rbp
        .cfi_def_cfa %rsp, 8
#else
        add     $0x18, %rsp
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
        sub     sp, sp, #48
        .cfi_def_cfa_offset 48
        stp     x29, x30, [sp, 32]
        .cfi_offset 29, -16
        .cfi_offset 30, -8
#endif
        mov     x2, x0
        mov     x0, x1
        blr     x2
#if defined(HOP_WITH_FP)
        ldp     x29, x30, [sp], 16
#else
        ldp     x29, x30, [sp, 32]
        add     sp, sp, #48
#endif
        .cfi_def_cfa sp, 0
        ret
#else
#error "no hop frame for this architecture"
#endif
        .cfi_endproc
        .size   unwind_hop, .-unwind_hop
        .section .note.GNU-stack,"",%progbits
