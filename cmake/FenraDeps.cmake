find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)
find_package(RapidJSON CONFIG REQUIRED)

# Asio and Beast are compiled once, in fenra_asio, instead of in every translation unit.
# Asio keeps a few freed coroutine frames and operations per thread for reuse; a request passes
# through more frames at once than its default of two, so it keeps eight.
add_library(fenra_boost INTERFACE)
target_compile_definitions(fenra_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(fenra_boost INTERFACE Boost::headers Boost::json Boost::url OpenSSL::SSL
                                             OpenSSL::Crypto Threads::Threads)
