// Message formatting for the log path.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace ovra::debug {

// Formats fmt with ap into out (size bytes, size >= 1), exactly as vsnprintf
// does, and returns the length of the result up to its first zero byte. A
// directive that vsnprintf fails on ends the result: the text before it is
// kept.
//
// Plain conversions (%d %i %u %x %X %o %c %s %p %% with the length modifiers
// hh h l ll z j t, and %f with no flags, width or a precision up to 9) are
// formatted here, in one pass; at the first other directive the whole format
// goes to vsnprintf instead. This is the formatting of every log call, and
// glibc's printf engine costs several times more than these conversions
// need.
size_t format_message(char *out, size_t size, const char *fmt, va_list ap);

}  // namespace ovra::debug
