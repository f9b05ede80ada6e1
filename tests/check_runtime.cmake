# Checks that the built library reaches no allocator but the C library's:
# its undefined dynamic symbols name nothing of the C++ runtime (no
# operator new or delete, no other C++ function, nothing of the C++ ABI
# such as __cxa_allocate_exception or __cxa_guard_acquire, nothing with a
# GLIBCXX_ or CXXABI_ version) and no wrapper entry (__wrap_*, __real_*),
# and it does not need a C++ runtime library at all. A host may replace
# operator new with one that ends in the wrapped malloc, which the memory
# tracer's report reaches with its lock held.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(bad "")
set(count 0)
foreach(line IN LISTS nm_lines)
  if(NOT line MATCHES "^ *[A-Za-z] ([^ @]+)(@+([^ ]*))?")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(version "${CMAKE_MATCH_3}")
  math(EXPR count "${count} + 1")
  if(name MATCHES "^_Z"
     OR name MATCHES "^__wrap_" OR name MATCHES "^__real_"
     OR name MATCHES "^__gxx_"
     OR (name MATCHES "^__cxa_" AND NOT name MATCHES "^__cxa_(finalize|atexit)$")
     OR version MATCHES "^(GLIBCXX|CXXABI)_")
    list(APPEND bad "${name}@${version}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no undefined symbols read from ${LIBRARY}: nm output not understood")
endif()
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "the library refers to the C++ runtime or to a wrapper:\n  ${bad}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn)
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dyn}")
foreach(lib IN LISTS needed)
  if(lib MATCHES "\\[(libstdc\\+\\+|libc\\+\\+|libc\\+\\+_shared|libsupc\\+\\+)\\.so")
    message(FATAL_ERROR "the library needs a C++ runtime: ${lib}")
  endif()
endforeach()
message(STATUS "${count} undefined symbols, none of the C++ runtime; needed: ${needed}")
