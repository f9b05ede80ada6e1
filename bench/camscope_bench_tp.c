/* The probe and the tracepoint definitions of camscope_bench_tp.h. */
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "bench/camscope_bench_tp.h"
