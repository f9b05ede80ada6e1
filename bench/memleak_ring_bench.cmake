# The benchmark is a host like a camera process: its own calls wrapped.
target_link_options(${name} PRIVATE "LINKER:--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free")

# The same workload under clang's LeakSanitizer, when clang is installed;
# memleak_ring_bench runs it after its own figures.
find_program(OVRA_CLANGXX clang++)
if(OVRA_CLANGXX AND NOT CMAKE_CROSSCOMPILING)
  set(ring_lsan_exe ${CMAKE_CURRENT_BINARY_DIR}/memleak_ring_lsan_workload)
  add_custom_command(OUTPUT ${ring_lsan_exe}
    COMMAND ${OVRA_CLANGXX} -std=c++20 -O2 -g -fsanitize=leak
      ${CMAKE_CURRENT_SOURCE_DIR}/lsan_ring_workload.cpp -o ${ring_lsan_exe} -lbenchmark -lpthread
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lsan_ring_workload.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ring_workload.h
      ${CMAKE_CURRENT_SOURCE_DIR}/call_depth.h ${CMAKE_CURRENT_SOURCE_DIR}/statistics.h
    COMMENT "Building the LeakSanitizer ring workload with clang")
  add_custom_target(memleak_ring_lsan_workload_build ALL DEPENDS ${ring_lsan_exe})
  add_dependencies(${name} memleak_ring_lsan_workload_build)
  target_compile_definitions(${name} PRIVATE "OVRA_RING_LSAN_WORKLOAD=\"${ring_lsan_exe}\"")
endif()
