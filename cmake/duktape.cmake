# The PAC engine: Duktape 2.7, compiled from the single source file that
# Debian's duktape-dev ships (never its shared library, so that a release
# binary still needs nothing but the C library). The file is looked up by
# absolute path, outside any cross build's sysroot: it is plain C, the same
# for every target. Without it the build has no `pac`.
#
# -DTARNWICK_PAC=OFF builds without the engine even where it is installed.

option(TARNWICK_PAC "Build the PAC engine (needs Duktape's duktape.c)" ON)
set(TARNWICK_DUKTAPE_DIR "/usr/share/duktape" CACHE PATH
    "Where duktape.c, duktape.h and duk_config.h are (Debian's duktape-dev)")

set(tarnwick_pac_sources)
set(tarnwick_pac_libraries)
set(tarnwick_pac_include)
set(tarnwick_have_duktape OFF)
if(TARNWICK_PAC)
  set(duktape_source "${TARNWICK_DUKTAPE_DIR}/duktape.c")
  set(duktape_header "${TARNWICK_DUKTAPE_DIR}/duktape.h")
  if(EXISTS "${duktape_source}" AND EXISTS "${duktape_header}" AND EXISTS "${TARNWICK_DUKTAPE_DIR}/duk_config.h")
    file(STRINGS "${duktape_header}" duktape_version REGEX "^#define DUK_VERSION +[0-9]+L")
    string(REGEX REPLACE ".* ([0-9]+)L.*" "\\1" duktape_version "${duktape_version}")
    if(duktape_version AND duktape_version GREATER_EQUAL 20700 AND duktape_version LESS 30000)
      set(tarnwick_have_duktape ON)
    else()
      message(STATUS "Duktape in ${TARNWICK_DUKTAPE_DIR} is not 2.x from 2.7 on: building without pac")
    endif()
  else()
    message(STATUS "No Duktape source in ${TARNWICK_DUKTAPE_DIR} (duktape-dev): building without pac")
  endif()
endif()

if(tarnwick_have_duktape)
  message(STATUS "PAC engine: ${duktape_source}")
  # The engine's own file gets its own flags: optimised in every build type
  # (a PAC runs in every connection), none of the project's warnings, and
  # no sanitizer: its setjmp/longjmp error handling is its own business, and
  # the project's code around it is what the sanitizer builds check.
  add_library(tarnwick_duktape OBJECT "${duktape_source}")
  set_target_properties(tarnwick_duktape PROPERTIES C_STANDARD 99 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE OFF)
  target_include_directories(tarnwick_duktape PRIVATE "${TARNWICK_DUKTAPE_DIR}")
  target_compile_options(tarnwick_duktape PRIVATE -O2 -w -fno-sanitize=all)
  set(tarnwick_pac_sources
    $<TARGET_OBJECTS:tarnwick_duktape>
    src/route/pac_engine.cpp
    src/route/pac_functions.cpp
  )
  # Debian links its own build of the engine with -lm (bug #1031801).
  include(CheckLibraryExists)
  check_library_exists(m floor "" TARNWICK_HAVE_LIBM)
  if(TARNWICK_HAVE_LIBM)
    set(tarnwick_pac_libraries m)
  endif()
  set(tarnwick_pac_include "${TARNWICK_DUKTAPE_DIR}")
  list(APPEND tarnwick_feature_definitions TARNWICK_HAVE_DUKTAPE=1)
else()
  set(tarnwick_pac_sources src/route/pac_absent.cpp)
  list(APPEND tarnwick_feature_definitions TARNWICK_HAVE_DUKTAPE=0)
endif()
