# Compares the dynamic symbols that the built library defines with the
# global list of its version script, both ways, and checks its SONAME and
# that it has no dynamic initialisers.
file(READ ${VERSION_SCRIPT} script)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" script "${script}")
string(REGEX MATCH "global:(.*)local:" globals "${script}")
set(globals "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${globals}")
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(actual "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ @]+)")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "export list mismatch\n  missing: ${missing}\n  unexpected: ${extra}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "Library soname: \\[libovracamera_dbg\\.so\\]")
  message(FATAL_ERROR "SONAME is not libovracamera_dbg.so")
endif()

# GCC names the initialisers of dynamically initialised statics
# _GLOBAL__sub_I_<file>; the library must have none.
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE all_syms)
if(all_syms MATCHES "_GLOBAL__sub_I_")
  string(REGEX MATCHALL "_GLOBAL__sub_I_[A-Za-z0-9_.]*" inits "${all_syms}")
  message(FATAL_ERROR "dynamic initialisers in the library: ${inits}")
endif()
list(LENGTH actual n)
message(STATUS "library exports ${n} symbols, as listed")
