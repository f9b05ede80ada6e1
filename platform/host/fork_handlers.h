// Fork handlers of the host emulation's locks. Each file registers its own
// once, at its first use, and ovra::platform::register_service_fork_handlers
// (android_log.cpp) registers both. Neither lock is taken while the other is
// held.
#pragma once

namespace ovra::platform::host {

void register_property_fork_handlers();  // properties.cpp
void register_log_fork_handlers();       // android_log.cpp

}  // namespace ovra::platform::host
