/* The vfork wrapper's saves (fdleak/wrap_stubs.S), defined in the platform
 * layer beside the count of vforks in flight that it keeps: each thread has
 * its depth of nested vfork wrappers, then two saved registers for each of
 * OVRA_VFORK_NESTING levels. Read by the assembler too: no C++ here. */
#pragma once
#define OVRA_VFORK_NESTING 4
