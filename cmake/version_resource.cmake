# lumenwick_version_resource(TARGET VERSION): gives a Windows executable a version
# resource for VERSION (major.minor.patch), shown in the file's properties.
function(lumenwick_version_resource target version)
  string(REPLACE "." "," version_commas "${version},0")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
