# Optimised builds are link-time optimised: most of a request's cost is in
# nghttp2, whose small helpers (buffers, the stream map, header checks) sit in
# other files than their callers and are only inlined across files at link
# time. The policy reaches nghttp2's own CMakeLists, which predates it.
option(LUMENWICK_LTO "Link-time optimisation for Release builds" ON)
if(NOT LUMENWICK_LTO OR LUMENWICK_SANITIZE)
  return()
endif()
include(CheckIPOSupported)
check_ipo_supported(RESULT lumenwick_ipo OUTPUT lumenwick_ipo_output LANGUAGES C CXX)
if(NOT lumenwick_ipo)
  message(STATUS "link-time optimisation unavailable: ${lumenwick_ipo_output}")
  return()
endif()
set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
