cmake_minimum_required(VERSION 3.25)
# Checks that the library reaches no allocator but the C library's for its
# own needs. A host may replace operator new with one that ends in the
# wrapped malloc, which the memory tracer's report reaches with its lock
# held, so nothing of the C++ runtime may be called on the library's paths.
#
# The one exception is the pass-through of the wrapped operator new forms:
# a request the tracer does not take goes on to the operator new the host
# would have reached without the wrapping (new-handler loop, bad_alloc).
# Those forms, and only those, are named by the list of wrapped calls, and
# only the memory tracer's two sources that forward to them may refer to
# them. So:
# - the library's undefined dynamic symbols name nothing of the C++ runtime
#   (no C++ function, nothing of the C++ ABI such as
#   __cxa_allocate_exception, no wrapper entry __wrap_*/__real_*) but the
#   pass-through forms;
# - of the library's objects, only the forwarding ones refer to them;
# - a C++ runtime library is needed only when a pass-through form is.
string(REPLACE "|" ";" objects "${OBJECTS}")
file(STRINGS ${CALL_LIST} call_lines REGEX "^OVRA_CALL\\(MEMORY,")
set(passthrough "")
foreach(line IN LISTS call_lines)
  if(line MATCHES "^OVRA_CALL\\(MEMORY, *[A-Z]+, *(_Zn[a-zA-Z0-9_]*),")
    list(APPEND passthrough "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Names nm lists as undefined in a file, without versions.
function(undefined_of file out_names out_versions)
  execute_process(COMMAND ${NM} ${ARGN} --undefined-only ${file} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}")
  endif()
  string(REPLACE "\n" ";" nm_lines "${nm_out}")
  set(names "")
  set(versions "")
  foreach(line IN LISTS nm_lines)
    if(line MATCHES "^ *[A-Za-z] ([^ @]+)(@+([^ ]*))?")
      list(APPEND names "${CMAKE_MATCH_1}")
      list(APPEND versions "${CMAKE_MATCH_1}@${CMAKE_MATCH_3}")
    endif()
  endforeach()
  set(${out_names} "${names}" PARENT_SCOPE)
  set(${out_versions} "${versions}" PARENT_SCOPE)
endfunction()

function(is_runtime name out)
  if(name MATCHES "^_Z" OR name MATCHES "^__wrap_" OR name MATCHES "^__real_" OR name MATCHES "^__gxx_"
     OR (name MATCHES "^__cxa_" AND NOT name MATCHES "^__cxa_(finalize|atexit)$"))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The shared library as a whole.
undefined_of(${LIBRARY} names versions -D)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no undefined symbols read from ${LIBRARY}: nm output not understood")
endif()
set(bad "")
set(used_passthrough FALSE)
foreach(entry IN LISTS versions)
  string(REGEX REPLACE "@.*" "" name "${entry}")
  string(REGEX REPLACE "^[^@]*@" "" version "${entry}")
  if(name IN_LIST passthrough)
    set(used_passthrough TRUE)
    continue()
  endif()
  is_runtime("${name}" runtime)
  if(runtime OR version MATCHES "^(GLIBCXX|CXXABI)_")
    list(APPEND bad "${entry}")
  endif()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "the library refers to the C++ runtime or to a wrapper:\n  ${bad}")
endif()

# Which objects refer to the pass-through forms.
set(bad "")
foreach(object IN LISTS objects)
  get_filename_component(object_name ${object} NAME)
  string(REGEX REPLACE "\\.(o|obj)$" "" source_name "${object_name}")
  if(source_name IN_LIST FORWARDERS)
    continue()
  endif()
  undefined_of(${object} names versions)
  foreach(name IN LISTS names)
    if(name IN_LIST passthrough)
      list(APPEND bad "${object_name}: ${name}")
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "only ${FORWARDERS} may call the C++ runtime's operator new:\n  ${bad}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn)
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dyn}")
foreach(lib IN LISTS needed)
  if(lib MATCHES "\\[(libstdc\\+\\+|libc\\+\\+|libc\\+\\+_shared|libsupc\\+\\+)\\.so" AND NOT used_passthrough)
    message(FATAL_ERROR "the library needs a C++ runtime it does not use: ${lib}")
  endif()
endforeach()
list(LENGTH passthrough n_pass)
message(STATUS "${count} undefined symbols; of the C++ runtime only the ${n_pass} operator new forms passed through; needed: ${needed}")
