# The build's refusal of includes across layers, tried on files that cross them.
#   cmake -DCOMPILER=c++ -DINCLUDES="dir|dir" -DSOURCE=file.cpp -DHEADER=name -P layer-check.cmake
# compiles SOURCE with a library's include roots and passes only when the compiler refuses it
# for want of HEADER.
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags "")
foreach(dir IN LISTS dirs)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} ${SOURCE}
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled with the include roots ${INCLUDES}")
endif()
if(NOT errors MATCHES "${HEADER}: No such file")
  message(FATAL_ERROR "${SOURCE} failed for another reason:\n${errors}")
endif()
message(STATUS "refused: ${SOURCE} cannot reach ${HEADER}")
