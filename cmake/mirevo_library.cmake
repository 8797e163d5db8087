# One static library per folder of src/, and the folders it may use.
#
#   mirevo_library(NAME DEPS other... [LIBS external targets...] [SOURCES files...])
#
# builds the .cpp files of src/NAME (or only SOURCES, where given) as mirevo_NAME, linked to the listed
# project libraries and external targets. A file of the folder may include
# headers of its own folder and of the folders its DEPS reach (directly or
# through their own DEPS), nothing else: every build checks the includes of
# the folder's files and fails on a header of a folder that is not allowed.
# So a dependency that points the wrong way cannot land. The same check
# refuses an #if on the operating system or compiler outside src/platform.

set(MIREVO_INCLUDE_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

function(mirevo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  set(folder ${PROJECT_SOURCE_DIR}/src/${name})
  # Every file of the folder is checked, also those built only elsewhere
  # (platform_win.cpp on Linux).
  file(GLOB all_sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    set(sources ${all_sources})
  endif()

  set(allowed ${name})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET mirevo_${dep})
      message(FATAL_ERROR "mirevo_library(${name}): ${dep} must be defined before it")
    endif()
    get_property(reach GLOBAL PROPERTY MIREVO_REACH_${dep})
    list(APPEND allowed ${dep} ${reach})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY MIREVO_REACH_${name} ${allowed})

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/include-check/${name}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${name} "-DALLOWED=${allowed}"
            "-DFILES=${all_sources};${headers}" -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}/src
            -DSTAMP=${stamp} -P ${MIREVO_INCLUDE_CHECK}
    DEPENDS ${all_sources} ${headers} ${MIREVO_INCLUDE_CHECK}
    COMMENT "Checking the includes of src/${name}"
    VERBATIM)
  add_custom_target(mirevo_${name}_includes DEPENDS ${stamp})

  add_library(mirevo_${name} STATIC ${sources})
  add_dependencies(mirevo_${name} mirevo_${name}_includes)
  target_include_directories(mirevo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(mirevo_${name} PRIVATE -Wall -Wextra)
  list(TRANSFORM ARG_DEPS PREPEND mirevo_ OUTPUT_VARIABLE dep_targets)
  target_link_libraries(mirevo_${name} PUBLIC ${dep_targets} ${ARG_LIBS})
endfunction()

# Fails the configure when a folder of src/ is no library: its files would be
# built by nobody and their includes checked by nothing.
function(mirevo_check_every_folder_is_a_library)
  set(root ${PROJECT_SOURCE_DIR}/src)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${root}/${entry} AND NOT TARGET mirevo_${entry})
      message(FATAL_ERROR "src/${entry} is a folder of src/ but no mirevo_library(${entry} ...)")
    endif()
  endforeach()
endfunction()
