# Writes the header that names this build: the project's version and, in a git checkout, the commit it was built
# from. Runs on every build, so the commit never goes stale; the file is rewritten only when its text changes, so a
# build with nothing new compiles nothing. A tree without .git (a release tarball) names the version alone.
#
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P version_header.cmake
set(text "${VERSION}")
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                    OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
      set(text "${VERSION} (${commit})")
    endif()
  endif()
endif()

set(content "// Written by the build (cmake/version_header.cmake); not kept in the source tree.\n#pragma once\n\n#define OSTREL_BUILD_VERSION \"${text}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
