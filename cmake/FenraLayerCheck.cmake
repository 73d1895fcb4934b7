# Run at build time by each layer (FenraLayers.cmake): stops the build when a file of the layer
# includes (in quotes or angle brackets) a file of src/ from a folder outside ALLOWED (the
# layer's folders and those of the layers below it), and names every such include.
#   cmake -DLAYER=pages -DSRC=.../src -DALLOWED="common;altls/pages" -DFILES="a.cpp;b.hpp"
#         -DSTAMP=.../pages.checked -P FenraLayerCheck.cmake
set(refused "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" included "${line}")
    if(NOT EXISTS "${SRC}/${included}")
      continue()
    endif()
    get_filename_component(folder "${included}" DIRECTORY)
    list(FIND ALLOWED "${folder}" at)
    if(at EQUAL -1)
      file(RELATIVE_PATH shown "${SRC}" "${file}")
      string(APPEND refused "\n  src/${shown} includes ${included}")
    endif()
  endforeach()
endforeach()
if(refused)
  list(JOIN ALLOWED ", " allowedText)
  message(FATAL_ERROR "The ${LAYER} layer includes from a layer above it or beside it:${refused}\n"
                      "Its files may include only from: ${allowedText}")
endif()
file(WRITE "${STAMP}" "")
