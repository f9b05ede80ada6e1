// The harnesses that reach print_backtrace compile this cam_debug_log in
// place of the logging subsystem's: it keeps every message in memory, so
// that the harness can compare what was printed with what must be.
#pragma once

#include <string>
#include <vector>

namespace ovra::fuzz {

// Messages logged since the last call, formatted, in order.
std::vector<std::string> take_messages();

}  // namespace ovra::fuzz
