# Project-wide compile settings for our own targets (not for third-party code).
add_library(lumenwick_options INTERFACE)
if(MSVC)
  target_compile_options(lumenwick_options INTERFACE /W4 /permissive- /utf-8 /bigobj)
else()
  target_compile_options(lumenwick_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(WIN32)
    # Asio and Beast produce big objects; mingw's assembler needs this. A
    # link-time optimised build assembles at the link (binutils' plugin does
    # not recognise its intermediate objects in the big format).
    if(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE)
      target_compile_options(lumenwick_options INTERFACE $<$<NOT:$<CONFIG:Release>>:-Wa,-mbig-obj>)
      # GCC 12 inlines string copies at the link and then takes a copy of a
      # short literal for a longer read than the literal (L"" as four bytes
      # from two): the warning is wrong there, and said at every link.
      target_link_options(lumenwick_options INTERFACE $<$<CONFIG:Release>:-Wa,-mbig-obj>
                          $<$<CONFIG:Release>:-Wno-stringop-overread>)
    else()
      target_compile_options(lumenwick_options INTERFACE -Wa,-mbig-obj)
    endif()
  endif()
endif()
if(WIN32)
  target_compile_definitions(lumenwick_options INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
endif()
if(LUMENWICK_SANITIZE AND NOT WIN32)
  target_compile_options(lumenwick_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(lumenwick_options INTERFACE -fsanitize=address,undefined)
endif()
