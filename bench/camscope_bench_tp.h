/* LTTng-UST tracepoint of camscope_bench: the peer of a camscope timing
 * record (id, event, value; LTTng adds its own time stamp, and the thread
 * id when the session adds the vtid context). */
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER camscope_bench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "bench/camscope_bench_tp.h"

#if !defined(CAMSCOPE_BENCH_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define CAMSCOPE_BENCH_TP_H

#include <lttng/tracepoint.h>
#include <stdint.h>

LTTNG_UST_TRACEPOINT_EVENT(camscope_bench, timing,
                           LTTNG_UST_TP_ARGS(uint32_t, id, uint32_t, event, uint32_t, value),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, id, id)
                                                   lttng_ust_field_integer(uint32_t, event, event)
                                                   lttng_ust_field_integer(uint32_t, value, value)))

#endif

#include <lttng/tracepoint-event.h>
