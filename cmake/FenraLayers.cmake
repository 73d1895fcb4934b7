# The layers of src/, lowest first, and the check that keeps them so.
#
#   fenra_layer(NAME DIRS folder... [USES layer...] [LINKS target...] [EXCEPT file...])
#
# makes the library fenra_NAME of the folders' .cpp files but those EXCEPT names (programs'
# entry points and other files built into a target of their own), linked PUBLIC to the layers it
# USES and to LINKS; a layer of programs alone has no library.
# A layer may only use layers declared before it, so the layers can form no cycle: naming a
# later one (or itself) stops the configuration. When a layer is built, every file of its
# folders (headers, sources and programs alike) is checked first: an include of a file of
# src/ that lies in a folder of neither this layer nor a layer below it stops the build, even
# where the header would compile, since all of src/ is on the include path.

set(FENRA_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/FenraLayerCheck.cmake)

function(fenra_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "DIRS;USES;LINKS;EXCEPT")
  get_property(taken GLOBAL PROPERTY FENRA_LAYER_${name}_DIRS SET)
  if(taken)
    message(FATAL_ERROR "The layer ${name} is declared twice")
  endif()
  set(below "")
  foreach(dep IN LISTS L_USES)
    get_property(known GLOBAL PROPERTY FENRA_LAYER_${dep}_DIRS SET)
    if(NOT known)
      message(FATAL_ERROR "The layer ${name} uses ${dep}, which is not declared before it: a "
                          "layer uses only the layers below it, so that they form no cycle")
    endif()
    get_property(depBelow GLOBAL PROPERTY FENRA_LAYER_${dep}_BELOW)
    list(APPEND below ${dep} ${depBelow})
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL PROPERTY FENRA_LAYER_${name}_DIRS ${L_DIRS})
  set_property(GLOBAL PROPERTY FENRA_LAYER_${name}_BELOW ${below})

  # The folders this layer's files may include from: its own and those of every layer below.
  set(allowed ${L_DIRS})
  foreach(dep IN LISTS below)
    get_property(depDirs GLOBAL PROPERTY FENRA_LAYER_${dep}_DIRS)
    list(APPEND allowed ${depDirs})
  endforeach()

  set(sources "")
  set(checked "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB dirSources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    file(GLOB dirHeaders CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND sources ${dirSources})
    list(APPEND checked ${dirSources} ${dirHeaders})
  endforeach()
  foreach(program IN LISTS L_EXCEPT)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${program})
  endforeach()

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layers/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DSRC=${CMAKE_CURRENT_SOURCE_DIR}
            "-DALLOWED=${allowed}" "-DFILES=${checked}" -DSTAMP=${stamp} -P ${FENRA_LAYER_CHECK}
    DEPENDS ${checked} ${FENRA_LAYER_CHECK}
    COMMENT "Checking the includes of the ${name} layer" VERBATIM)
  add_custom_target(fenra_${name}_includes DEPENDS ${stamp})

  if(sources)
    add_library(fenra_${name} STATIC ${sources})
    set(uses "")
    foreach(dep IN LISTS L_USES)
      list(APPEND uses fenra_${dep})
    endforeach()
    target_link_libraries(fenra_${name} PUBLIC ${uses} ${L_LINKS} PRIVATE fenra_warnings)
    add_dependencies(fenra_${name} fenra_${name}_includes)
  endif()
endfunction()

# The check of one layer's own files, which an executable built from them depends on.
function(fenra_layer_checked target name)
  add_dependencies(${target} fenra_${name}_includes)
endfunction()
