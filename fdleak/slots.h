// The descriptor tracer's dispatch slots, as the library's constructor sets
// them up in a process started with the preload.
#pragma once

namespace ovra::fdleak {

// Points every slot at its platform function as platform/system.h binds
// it (the definition after the preload's). Tracing is off then.
__attribute__((visibility("hidden"))) void bind_slots_to_system();

}  // namespace ovra::fdleak
