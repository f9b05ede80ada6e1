# Every allocator, file or descriptor call that can fail and that the
# library imports is one the fault-injection program interposes: otherwise
# faults in it would go untested. Arguments: LIBRARY, PROGRAM, NM.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE imports RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()

set(fallible
  "malloc|calloc|realloc|reallocarray|posix_memalign|aligned_alloc|memalign|valloc|pvalloc"
  "|strdup|strndup|asprintf|vasprintf|__asprintf_chk|__vasprintf_chk"
  "|fopen|fopen64|freopen|freopen64|fdopen|tmpfile|tmpfile64|fmemopen|open_memstream"
  "|open|open64|openat|openat64|creat|creat64|__open_2|__open64_2|__openat_2|pipe|pipe2|socket|mmap|mmap64"
  "|fwrite|fwrite_unlocked|fputs|fputs_unlocked|fputc|fputc_unlocked|putc|putc_unlocked|puts|putchar"
  "|printf|vprintf|fprintf|vfprintf|__printf_chk|__fprintf_chk|__vfprintf_chk|dprintf|vdprintf|__dprintf_chk"
  "|fflush|fflush_unlocked|write|writev|pwrite|pwrite64|__write_chk"
  "|fgets|fgets_unlocked|__fgets_chk|getline|getdelim|__getdelim|fread|fread_unlocked|__fread_chk"
  "|read|__read_chk|readv|pread|pread64|fscanf|__isoc99_fscanf|fgetc|getc|getc_unlocked")
string(JOIN "" fallible ${fallible})

string(REGEX MATCHALL "U [^\n]+" undefined "${imports}")
set(missing "")
set(covered "")
foreach(entry IN LISTS undefined)
  string(REGEX REPLACE "^U ([^@ ]+).*" "\\1" name "${entry}")
  if(NOT name MATCHES "^(${fallible})$")
    continue()
  endif()
  if(defined MATCHES "[ \n]T ${name}\n")
    list(APPEND covered ${name})
  else()
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the library calls ${missing}, which tests/faults/faults.cpp does not interpose")
endif()
message(STATUS "interposed: ${covered}")
