/* The four allocation wrappers. Each one is a single indirect jump through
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

OVRA_WRAP(__wrap_malloc, malloc_fn)
OVRA_WRAP(__wrap_calloc, calloc_fn)
OVRA_WRAP(__wrap_realloc, realloc_fn)
OVRA_WRAP(__wrap_free, free_fn)

#if defined(__linux__)
  .section .note.GNU-stack, "", %progbits
#endif
