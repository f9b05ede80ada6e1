// What the preload does at start-up, as the properties ask (start.cpp).
#pragma once

namespace ovra::preload {

// Reads the preload's properties and, as they ask: leaves programs that
// the process executes untraced, starts the report thread and its signal
// handler, switches memory and descriptor tracing on. Run once, from the
// preload's constructor, after the library's.
void start_from_properties();

}  // namespace ovra::preload
