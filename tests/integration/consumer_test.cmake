# Installs the library into a fresh prefix, builds an out-of-tree consumer
# against it twice (CMake package with the wrap helper; plain compiler line
# from pkg-config) and checks that each consumer's leak report lists the
# block it leaked.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DC_COMPILER [-DTOOLCHAIN] [-DEMULATOR_STR]
separate_arguments(EMULATOR UNIX_COMMAND "${EMULATOR_STR}")
# In a sanitizer build the consumers are built with the same sanitizers;
# they leak on purpose, so the leak checker is off for them.
set(san_flags "")
if(SANITIZE)
  set(san_flags -fsanitize=${SANITIZE})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed tree is moved before use: both the package and the .pc
# file must find the library from where they are.
file(RENAME ${prefix} ${WORK_DIR}/moved)
set(prefix ${WORK_DIR}/moved)

file(WRITE ${WORK_DIR}/properties.txt "persist.vendor.camera.memleak.enable=1\npersist.vendor.camera.memleak.min=16\n")

function(check_consumer exe what)
  set(logcat ${WORK_DIR}/${what}.logcat)
  file(REMOVE ${logcat})
  set(cmd ${CMAKE_COMMAND} -E env
    ASAN_OPTIONS=detect_leaks=0
    OVRACAMERA_PROPERTIES=${WORK_DIR}/properties.txt
    OVRACAMERA_LOGCAT=${logcat}
    OVRACAMERA_DATA_DIR=${WORK_DIR}
    ${EMULATOR} ${exe})
  run(${cmd})
  if(NOT run_out MATCHES "leaked (0x[0-9a-f]+)")
    message(FATAL_ERROR "${what}: consumer printed no pointer: ${run_out}")
  endif()
  set(ptr ${CMAKE_MATCH_1})
  file(READ ${logcat} log)
  if(NOT log MATCHES "ALLOCATED MEMORY AT ${ptr} 200 bytes")
    message(FATAL_ERROR "${what}: the leak report does not list ${ptr}:\n${log}")
  endif()
  if(NOT log MATCHES "consumer_main")
    message(FATAL_ERROR "${what}: the leaked block's stack does not name consumer_main:\n${log}")
  endif()
  message(STATUS "${what}: leak report lists ${ptr}")
endfunction()

# 1. CMake package and ovracamera_dbg_wrap.
set(cfg_args -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${san_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}")
if(TOOLCHAIN)
  list(APPEND cfg_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} ${cfg_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
check_consumer(${WORK_DIR}/cmake-build/consumer cmake)

# The unwrapped target of the same project traces nothing.
set(logcat ${WORK_DIR}/plain.logcat)
run(${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
  OVRACAMERA_PROPERTIES=${WORK_DIR}/properties.txt OVRACAMERA_LOGCAT=${logcat}
  ${EMULATOR} ${WORK_DIR}/cmake-build/plain)
file(READ ${logcat} log)
if(log MATCHES "ALLOCATED MEMORY AT")
  message(FATAL_ERROR "the unwrapped target was traced:\n${log}")
endif()

# 2. A plain compiler line from pkg-config.
set(ENV{PKG_CONFIG_PATH} "")
file(GLOB_RECURSE pc_files ${prefix}/*/ovracamera_dbg.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
foreach(q cflags libs variable=wrap_memory variable=rpath)
  run(pkg-config --${q} ovracamera_dbg)
  string(STRIP "${run_out}" v)
  separate_arguments(v UNIX_COMMAND "${v}")
  string(REPLACE "variable=" "" name ${q})
  set(pc_${name} ${v})
endforeach()
run(${C_COMPILER} -O2 -g -rdynamic ${san_flags} ${pc_cflags} ${SOURCE_DIR}/consumer/consumer.c -o ${WORK_DIR}/pc-consumer
  ${pc_libs} ${pc_wrap_memory} ${pc_rpath})
check_consumer(${WORK_DIR}/pc-consumer pkg-config)
