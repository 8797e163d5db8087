# mirevo_windows_resources(<target> <version>): compiles mirevo.rc (the icon
# and the version information, e.g. 1.1.0) into a Windows program. The .rc
# reads the version from a header written here. For Windows builds only:
# include this file at directory level, where a language can be enabled.
enable_language(RC)
set(MIREVO_WINDOWS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

function(mirevo_windows_resources target version)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "mirevo_windows_resources: version \"${version}\" is not MAJOR.MINOR.PATCH")
  endif()
  set(header_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  file(CONFIGURE OUTPUT ${header_dir}/mirevo_version.h CONTENT
"#define MIREVO_VERSION_MAJOR ${CMAKE_MATCH_1}
#define MIREVO_VERSION_MINOR ${CMAKE_MATCH_2}
#define MIREVO_VERSION_PATCH ${CMAKE_MATCH_3}
#define MIREVO_VERSION_TEXT \"${version}\"
")
  set(rc ${MIREVO_WINDOWS_PACKAGING_DIR}/mirevo.rc)
  target_sources(${target} PRIVATE ${rc})
  # The packaging folder for mirevo.ico, which windres looks up like a header.
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY
    INCLUDE_DIRECTORIES ${header_dir} ${MIREVO_WINDOWS_PACKAGING_DIR})
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY
    OBJECT_DEPENDS ${MIREVO_WINDOWS_PACKAGING_DIR}/mirevo.ico ${header_dir}/mirevo_version.h)
endfunction()
