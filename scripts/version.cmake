# Writes ${OUT}: the build's version text from RELEASE and the source revision in SRC.
execute_process(
  COMMAND git rev-parse --short=8 HEAD
  WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown")
endif()
set(text "#include \"platform/buildinfo/buildinfo.h\"\n\nnamespace buildinfo {\n\nconst char* Version() { return \"${RELEASE}-${hash}\"; }\n\n}  // namespace buildinfo\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
