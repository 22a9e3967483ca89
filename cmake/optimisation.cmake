# Optimised native builds are link-time optimised: most of a request's cost is in
# nghttp2, whose small helpers (buffers, the stream map, header checks) sit in
# other files than their callers and are only inlined across files at link
# time. The policy reaches nghttp2's own CMakeLists, which predates it.
option(LUMENWICK_LTO "Link-time optimisation for Release builds" ON)
if(NOT LUMENWICK_LTO OR LUMENWICK_SANITIZE)
  return()
endif()
# Not yet for Windows: with it, a core launch under heavy load failed with
# ERROR_INTERNAL_ERROR (1359) under Wine, twice in four full test runs and
# never before; until that is understood, the service is built as tested.
# (mingw will then need -Wa,-mbig-obj at the link instead of at each compile:
# binutils' plugin does not recognise intermediate objects in the big format.)
if(WIN32)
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
