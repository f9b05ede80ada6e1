// Seams of the host property table for tests and fuzzers. Not exported from
// the library: only programs that compile properties.cpp themselves use them.
#pragma once

#include <stdio.h>

namespace ovra::platform::host {

// Empties the table and fills it from f, parsed as a property file.
void properties_load(FILE *f);
// Empties the table (and stops the file of OVRACAMERA_PROPERTIES loading).
void properties_reset();
// Calls fn for every key and its stored value, under the table lock.
void properties_for_each(void (*fn)(const char *key, const char *value, void *ctx), void *ctx);

}  // namespace ovra::platform::host
