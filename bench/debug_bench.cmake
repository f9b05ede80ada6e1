# spdlog's synchronous file sinks are measured beside cam_debug_log when the
# package is installed.
find_package(spdlog QUIET)
if(spdlog_FOUND)
  target_link_libraries(${name} PRIVATE spdlog::spdlog)
  target_compile_definitions(${name} PRIVATE OVRA_BENCH_HAVE_SPDLOG=1)
else()
  message(STATUS "spdlog not found: ${name} measures cam_debug_log only")
endif()
