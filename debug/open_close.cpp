// Placeholder until the set-up and teardown of logging land.
#include <ovracamera_dbg/cam_debug.h>

extern "C" void cam_debug_open(void) {}
extern "C" void cam_debug_close(void) {}
