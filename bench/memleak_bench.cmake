# The benchmark is a host like a camera process: its own calls wrapped, the
# whole memory family as the helper wraps it.
target_link_options(${name} PRIVATE "LINKER:${OVRA_WRAP_MEMORY}")

# The same workload under clang's LeakSanitizer, when clang is installed;
# memleak_bench runs it after its own figures.
find_program(OVRA_CLANGXX clang++)
if(OVRA_CLANGXX AND NOT CMAKE_CROSSCOMPILING)
  set(lsan_exe ${CMAKE_CURRENT_BINARY_DIR}/memleak_lsan_workload)
  add_custom_command(OUTPUT ${lsan_exe}
    COMMAND ${OVRA_CLANGXX} -std=c++20 -O2 -g -fsanitize=leak
      ${CMAKE_CURRENT_SOURCE_DIR}/lsan_workload.cpp -o ${lsan_exe} -lbenchmark -lpthread
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lsan_workload.cpp
    COMMENT "Building the LeakSanitizer workload with clang")
  add_custom_target(memleak_lsan_workload_build ALL DEPENDS ${lsan_exe})
  add_dependencies(${name} memleak_lsan_workload_build)
  target_compile_definitions(${name} PRIVATE "OVRA_LSAN_WORKLOAD=\"${lsan_exe}\"")
endif()
