#include "platform/platform.h"

namespace ovra::platform {

// The Android property service and log keep no lock inside this library.
void register_service_fork_handlers() {}

}  // namespace ovra::platform
