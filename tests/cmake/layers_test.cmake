# The layers' two guards, on a small tree of their own: the include check refuses an include
# from a layer above or beside (and only those), and fenra_layer refuses a use that would let
# the layers form a cycle. Run as cmake -DMODULES=<repo>/cmake -DWORK=<scratch folder> -P.
cmake_minimum_required(VERSION 3.25)
set(failures "")
macro(fault what)
  string(APPEND failures "\n  ${what}")
endmacro()

file(REMOVE_RECURSE "${WORK}")
set(src "${WORK}/src")
file(WRITE "${src}/low/low.hpp" "#pragma once\n")
file(WRITE "${src}/side/side.hpp" "#pragma once\n")
file(WRITE "${src}/high/high.hpp" "#pragma once\n")

# Each case: the layer's one file as written, whether the build may go on, and the include the
# refusal must name.
set(cases
  "own and lower|#include \"mid/other.hpp\"\n#include \"low/low.hpp\"\n|pass|"
  "outside src|#include <string>\n#include \"tests/support/x.hpp\"\n|pass|"
  "higher, quoted|#include \"high/high.hpp\"\n|refuse|mid/mid.cpp includes high/high.hpp"
  "higher, angle brackets|  #  include <high/high.hpp>\n|refuse|mid/mid.cpp includes high/high.hpp"
  "beside|#include \"low/low.hpp\"\n#include \"side/side.hpp\"\n|refuse|mid/mid.cpp includes side/side.hpp")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 text)
  list(GET fields 2 want)
  list(GET fields 3 named)
  file(WRITE "${src}/mid/mid.cpp" "${text}")
  file(WRITE "${src}/mid/other.hpp" "#pragma once\n")
  set(stamp "${WORK}/mid.checked")
  file(REMOVE "${stamp}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DLAYER=mid -DSRC=${src} "-DALLOWED=mid;low"
            "-DFILES=${src}/mid/mid.cpp;${src}/mid/other.hpp" -DSTAMP=${stamp}
            -P ${MODULES}/FenraLayerCheck.cmake
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  string(FIND "${err}" "${named}" at)
  if(want STREQUAL "pass")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${stamp}")
      fault("${name}: refused (${err})")
    endif()
  elseif(rc EQUAL 0 OR EXISTS "${stamp}")
    fault("${name}: let through")
  elseif(at EQUAL -1)
    fault("${name}: the refusal does not name ${named} (${err})")
  endif()
endforeach()

# Layers declared in a project of their own: the right order configures, a use of a later layer
# or of itself stops the configuration and says why.
set(orders
  "in order|fenra_layer(low DIRS low)\nfenra_layer(high DIRS high USES low)|pass"
  "a later layer|fenra_layer(low DIRS low USES high)\nfenra_layer(high DIRS high USES low)|refuse"
  "itself|fenra_layer(low DIRS low USES low)|refuse")
foreach(c IN LISTS orders)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 name)
  list(GET fields 1 layers)
  list(GET fields 2 want)
  file(WRITE "${src}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(layers NONE)\n"
       "add_library(fenra_warnings INTERFACE)\n"
       "list(APPEND CMAKE_MODULE_PATH ${MODULES})\ninclude(FenraLayers)\n${layers}\n")
  file(REMOVE_RECURSE "${WORK}/build")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${WORK}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "which is not declared before it" at)
  if(want STREQUAL "pass")
    if(NOT rc EQUAL 0)
      fault("${name}: refused (${err})")
    endif()
  elseif(rc EQUAL 0)
    fault("${name}: configured")
  elseif(at EQUAL -1)
    fault("${name}: the refusal does not say why (${err})")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "Layer guards:${failures}")
endif()
