// The record list itself, for the code that walks it whole (the report).
// Guarded by mct_debug_fdleak_mut, except the count, which the switch-off
// and the unload hook read without it.
#pragma once

#include <stdint.h>

#include <atomic>

#include "fdleak/fdleak.h"

namespace ovra::fdleak {

// Newest record first. The head, the next links and the cursors are guarded
// by mct_debug_fdleak_mut.
OVRA_FDLEAK_HIDDEN extern fdleak_node_t *fdleak_list_head;
OVRA_FDLEAK_HIDDEN extern fdleak_node_t *fdleak_cursor;
OVRA_FDLEAK_HIDDEN extern fdleak_node_t *fdleak_cursor_prev;
// Records added since the last report and not removed since. Changed only
// under the lock, but read without it by the switch-off and the unload hook
// to decide whether a report is due.
OVRA_FDLEAK_HIDDEN extern std::atomic<uint32_t> fdleak_count;
// Records in the list.
OVRA_FDLEAK_HIDDEN extern uint32_t fdleak_records;

// The record's frame array (its start).
OVRA_FDLEAK_HIDDEN uint64_t *frames_of(fdleak_node_t *node);

}  // namespace ovra::fdleak
