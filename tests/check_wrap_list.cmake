# Holds the library's build files to the one list of wrapped calls: the
# version script exports a __wrap_ entry for every call of the list and no
# other; the descriptor tracer's FRAME lines have a hand-written entry
# point; the generated helper and pkg-config file wrap exactly the list's
# symbols.
#   -DSOURCE_DIR -DVERSION_SCRIPT -DWRAP_CMAKE -DPC_FILE
include(${SOURCE_DIR}/cmake/ovracamera_dbgCalls.cmake)
ovra_read_wrapped_calls(${SOURCE_DIR}/wrap/wrapped_calls.def)
set(errors "")

set(listed "")
foreach(name IN LISTS OVRA_MEMORY_SYMBOLS OVRA_DESCRIPTORS_SYMBOLS)
  list(APPEND listed "__wrap_${name}")
endforeach()
list(SORT listed)
file(READ ${VERSION_SCRIPT} script)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" script "${script}")
string(REGEX MATCHALL "__wrap_[A-Za-z0-9_]+" exported "${script}")
list(SORT exported)
if(NOT listed STREQUAL exported)
  set(missing ${listed})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  set(extra ${exported})
  list(REMOVE_ITEM extra ${listed})
  string(APPEND errors "version script and list differ\n  not exported: ${missing}\n  not listed: ${extra}\n")
endif()

# The descriptor stubs are made from the list's STUB lines by the
# assembler; its FRAME lines need an entry point written by hand.
file(READ ${SOURCE_DIR}/fdleak/tracked_calls.cpp fdleak_src)
foreach(name IN LISTS OVRA_DESCRIPTORS_FRAMES)
  string(FIND "${fdleak_src}" " __wrap_${name}(" at)
  if(at EQUAL -1)
    string(APPEND errors "no entry point __wrap_${name} in fdleak/tracked_calls.cpp\n")
  endif()
endforeach()

# Its MARK lines have theirs in the stubs' assembly.
file(READ ${SOURCE_DIR}/fdleak/wrap_stubs.S stubs_src)
foreach(name IN LISTS OVRA_DESCRIPTORS_MARKS)
  string(FIND "${stubs_src}" "\n__wrap_${name}:" at)
  if(at EQUAL -1)
    string(APPEND errors "no entry point __wrap_${name} in fdleak/wrap_stubs.S\n")
  endif()
endforeach()

# The generated files name the same symbols.
file(READ ${WRAP_CMAKE} wrap_cmake)
file(READ ${PC_FILE} pc)
foreach(family MEMORY DESCRIPTORS)
  foreach(set "" "_BASE")
    ovra_link_option(option ${family} "${set}")
    string(FIND "${wrap_cmake}" "set(OVRACAMERA_DBG_WRAP_${family}${set} \"LINKER:${option}\")" at)
    if(at EQUAL -1)
      string(APPEND errors "helper: OVRACAMERA_DBG_WRAP_${family}${set} is not ${option}\n")
    endif()
    string(TOLOWER "wrap_${family}${set}" var)
    string(FIND "${pc}" "\n${var}=-Wl,${option}\n" at)
    if(at EQUAL -1)
      string(APPEND errors "pkg-config: ${var} is not -Wl,${option}\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "${errors}")
endif()
list(LENGTH listed n)
message(STATUS "${n} wrapped calls, as listed")
