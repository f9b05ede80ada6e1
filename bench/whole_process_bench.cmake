# The runner, LeakSanitizer's preloadable runtime (Debian: liblsan0) and a
# C++ source of this project for the C++ compiler to read.
find_file(OVRA_LSAN_RUNTIME liblsan.so.0 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib64 /usr/lib)
if(NOT OVRA_LSAN_RUNTIME)
  set(OVRA_LSAN_RUNTIME /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/liblsan.so.0)
endif()
target_compile_definitions(${name} PRIVATE
  "OVRA_TRACE=\"$<TARGET_FILE:ovra_trace>\""
  "OVRA_LSAN_RUNTIME=\"${OVRA_LSAN_RUNTIME}\""
  "OVRA_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\""
  "OVRA_CXX_SOURCE=\"${PROJECT_SOURCE_DIR}/tools/leak_report/format.cpp\"")
add_dependencies(${name} ovra_trace)
