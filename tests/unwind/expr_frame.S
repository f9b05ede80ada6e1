/* A frame whose CFA rule is a DWARF expression (DW_CFA_def_cfa_expression):
   unwind_expr_frame(fn, arg) calls fn(arg). */
        .text
        .globl  unwind_expr_frame
        .type   unwind_expr_frame, %function
unwind_expr_frame:
        .cfi_startproc
#if defined(__x86_64__)
        push    %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        mov     %rsp, %rbp
        .cfi_escape 0x0f, 0x02, 0x76, 0x10      /* CFA = rbp + 16, as an expression */
        mov     %rdi, %rax
        mov     %rsi, %rdi
        call    *%rax
        pop     %rbp
        .cfi_def_cfa %rsp, 8
        ret
#elif defined(__aarch64__)
        stp     x29, x30, [sp, -16]!
        .cfi_def_cfa_offset 16
        .cfi_offset 29, -16
        .cfi_offset 30, -8
        mov     x29, sp
        .cfi_escape 0x0f, 0x02, 0x8d, 0x10      /* CFA = x29 + 16, as an expression */
        mov     x2, x0
        mov     x0, x1
        blr     x2
        ldp     x29, x30, [sp], 16
        .cfi_def_cfa sp, 0
        ret
#else
#error "no expression frame for this architecture"
#endif
        .cfi_endproc
        .size   unwind_expr_frame, .-unwind_expr_frame
        .section .note.GNU-stack,"",%progbits
