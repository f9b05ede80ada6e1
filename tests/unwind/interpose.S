/* A counting _Unwind_Backtrace in front of the platform's, for
   library_test.cpp. A bare tail jump, so that it adds no frame of its own
   to the stacks the platform unwinder walks. */
        .text
        .globl  _Unwind_Backtrace
        .type   _Unwind_Backtrace, %function
_Unwind_Backtrace:
        .cfi_startproc
#if defined(__x86_64__)
        lock incl unwind_platform_calls(%rip)
        jmp     *unwind_real_backtrace(%rip)
#elif defined(__aarch64__)
        adrp    x16, unwind_platform_calls
        add     x16, x16, :lo12:unwind_platform_calls
1:      ldxr    w17, [x16]
        add     w17, w17, #1
        stxr    w15, w17, [x16]
        cbnz    w15, 1b
        adrp    x16, unwind_real_backtrace
        ldr     x16, [x16, :lo12:unwind_real_backtrace]
        br      x16
#else
#error "no interposer for this architecture"
#endif
        .cfi_endproc
        .size   _Unwind_Backtrace, .-_Unwind_Backtrace
        .section .note.GNU-stack,"",%progbits
