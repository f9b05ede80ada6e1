// The maps test builds the printer and the loader gate without the fast
// capture: the gate's child handler resets the capture's shared state, of
// which this program has none.
#include "backtrace/fast_capture.h"

namespace ovra::backtrace::fast {
void after_fork_in_child() {}
}  // namespace ovra::backtrace::fast
