# lumenwick_subsystem(TARGET FOLDER folder PART PORTABLE|WINDOWS [EXCEPT files...]
#                     SOURCES files... [DEPS subsystem targets...] [LIBS other libraries...])
# One static library per subsystem part. Its files are the folder's portable ones
# (no "_win" suffix, not under win/) or its Windows ones, less EXCEPT. Building it
# first checks that those files include only headers of the folder itself and of
# the DEPS' folders, and that portable files include no Windows header: a new
# include across a boundary fails the build with the file and the header named.
function(lumenwick_subsystem target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER;PART" "EXCEPT;SOURCES;DEPS;LIBS")
  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC lumenwick_options ${arg_DEPS} ${arg_LIBS})
  set_property(TARGET ${target} PROPERTY LUMENWICK_FOLDER ${arg_FOLDER})

  set(dir ${PROJECT_SOURCE_DIR}/src/${arg_FOLDER})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  set(checked "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name ${dir} ${file})
    if(name IN_LIST arg_EXCEPT)
      continue()
    endif()
    if(name MATCHES "(_win\\.[ch]pp|^win/)")
      set(part WINDOWS)
    else()
      set(part PORTABLE)
    endif()
    if(part STREQUAL arg_PART)
      list(APPEND checked ${file})
    endif()
  endforeach()
  set(allowed ${arg_FOLDER})
  foreach(dep IN LISTS arg_DEPS)
    get_property(folder TARGET ${dep} PROPERTY LUMENWICK_FOLDER)
    if(NOT folder)
      message(FATAL_ERROR "${target}: ${dep} is not a subsystem library declared before it")
    endif()
    list(APPEND allowed ${folder})
  endforeach()
  list(REMOVE_DUPLICATES allowed)

  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  set(project_folders "")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${child})
      list(APPEND project_folders ${child})
    endif()
  endforeach()

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${target} "-DFILES=${checked}" "-DALLOWED=${allowed}"
            "-DPROJECT=${project_folders}" -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    DEPENDS ${checked} ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
