# Third-party code, all from Debian 12 packages; scripts/setup.sh installs them
# and fetches nghttp2's Debian source package into .cache/.
find_package(Threads REQUIRED)

# Boost (Asio, Beast) and nlohmann/json are header-only.
add_library(lumenwick_headers INTERFACE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  # Adding /usr/include itself would pull Linux headers into the Windows build:
  # expose only the two header trees, through a folder of links.
  set(xinc ${CMAKE_BINARY_DIR}/xinclude)
  file(MAKE_DIRECTORY ${xinc})
  foreach(tree boost nlohmann)
    if(NOT EXISTS ${xinc}/${tree})
      file(CREATE_LINK /usr/include/${tree} ${xinc}/${tree} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(lumenwick_headers SYSTEM INTERFACE ${xinc})
else()
  find_package(Boost 1.74 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(lumenwick_headers INTERFACE Boost::headers nlohmann_json::nlohmann_json)
endif()
target_compile_definitions(lumenwick_headers INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(lumenwick_headers INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio 1.74 looks for clang's coroutines only as the pre-standard
  # <experimental/coroutine> of libc++; with libstdc++ it then leaves out
  # awaitable and use_awaitable. Clang's C++20 coroutines are the standard ones.
  target_compile_definitions(lumenwick_headers INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

# nghttp2: Debian's source package, built as a static library inside this tree.
set(LUMENWICK_NGHTTP2_DIR ${CMAKE_SOURCE_DIR}/.cache/nghttp2 CACHE PATH "nghttp2 source tree")
if(NOT EXISTS ${LUMENWICK_NGHTTP2_DIR}/lib/nghttp2_session.c)
  message(FATAL_ERROR "nghttp2 sources missing in ${LUMENWICK_NGHTTP2_DIR}: run scripts/setup.sh")
endif()
set(ENABLE_LIB_ONLY ON CACHE BOOL "" FORCE)
set(ENABLE_STATIC_LIB ON CACHE BOOL "" FORCE)
set(ENABLE_SHARED_LIB OFF CACHE BOOL "" FORCE)
set(ENABLE_DOC OFF CACHE BOOL "" FORCE)
set(ENABLE_FAILMALLOC OFF CACHE BOOL "" FORCE)
set(ENABLE_THREADS OFF CACHE BOOL "" FORCE)
set(WITH_LIBXML2 OFF CACHE BOOL "" FORCE)
set(WITH_JEMALLOC OFF CACHE BOOL "" FORCE)
if(WIN32 AND NOT MSVC)
  # 1.52.0 otherwise refers to an undefined time_now_sec under mingw.
  set(HAVE_CLOCK_GETTIME OFF CACHE BOOL "" FORCE)
endif()
set(lumenwick_saved_testing ${BUILD_TESTING})
set(BUILD_TESTING OFF)
add_subdirectory(${LUMENWICK_NGHTTP2_DIR} ${CMAKE_BINARY_DIR}/third_party/nghttp2 EXCLUDE_FROM_ALL)
set(BUILD_TESTING ${lumenwick_saved_testing})
add_library(lumenwick_nghttp2 INTERFACE)
target_link_libraries(lumenwick_nghttp2 INTERFACE nghttp2_static)
target_compile_definitions(lumenwick_nghttp2 INTERFACE NGHTTP2_STATICLIB)
target_include_directories(lumenwick_nghttp2 SYSTEM INTERFACE
  ${LUMENWICK_NGHTTP2_DIR}/lib/includes ${CMAKE_BINARY_DIR}/third_party/nghttp2/lib/includes)

# SHA-256: BCrypt on Windows, libcrypto natively.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
endif()

# GoogleTest from Debian's source package.
if(LUMENWICK_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(LUMENWICK_GTEST_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
  add_subdirectory(${LUMENWICK_GTEST_DIR} ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
  # The test framework is not worth link-time optimising (under mingw its
  # visibility attributes only warn at every test's link).
  set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE OFF)
  if(WIN32 AND NOT MSVC)
    foreach(t gtest gtest_main gmock gmock_main)
      target_compile_options(${t} PRIVATE -O1)
    endforeach()
  endif()
endif()
