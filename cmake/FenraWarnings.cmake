# Warnings for our own targets only; third-party headers come in as system headers.
add_library(fenra_warnings INTERFACE)
target_compile_options(fenra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives deep inside coroutine frames and <regex>. At -O3 it also
  # flags std::string's own copies (restrict, stringop-overflow, array-bounds): those stay
  # visible as warnings but do not stop an optimised build.
  target_compile_options(fenra_warnings INTERFACE -Wno-maybe-uninitialized
                                                  -Wno-null-dereference -Wno-error=restrict
                                                  -Wno-error=stringop-overflow
                                                  -Wno-error=array-bounds)
endif()
if(FENRA_WERROR)
  target_compile_options(fenra_warnings INTERFACE -Werror)
endif()
