# The same commit gives a byte-identical Windows executable wherever it is built:
# no source or build folder in the objects, no link time in the PE header, and a
# build date fixed to SOURCE_DATE_EPOCH (from the environment, else the commit's time)
# for any __DATE__ / __TIME__ in third-party code. scripts/repro-check.sh compares two builds.
if(NOT (WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  return()
endif()

# The build folder lies inside the source folder (presets): its map comes last, so it
# is the one applied to paths under it.
add_compile_options(
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(-Wl,--no-insert-timestamp)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(lumenwick_build_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE lumenwick_build_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_rc ERROR_QUIET)
  if(NOT git_rc EQUAL 0 OR NOT lumenwick_build_epoch MATCHES "^[0-9]+$")
    set(lumenwick_build_epoch 0)
  endif()
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${lumenwick_build_epoch})
endforeach()
