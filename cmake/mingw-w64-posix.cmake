# Cross-compiles for 64-bit Windows with Debian's MinGW-w64. The "-posix"
# compiler is required: the default win32 thread model of GCC 12 has no
# std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

# The Windows builds of the libraries Debian has no MinGW package of live in a
# prefix of their own (scripts/windows-deps): MIREVO_WINDOWS_DEPS, from the
# cache or the environment, or given with -DCMAKE_FIND_ROOT_PATH=..., searched
# before Debian's MinGW root.
if(NOT MIREVO_WINDOWS_DEPS AND DEFINED ENV{MIREVO_WINDOWS_DEPS})
  set(MIREVO_WINDOWS_DEPS "$ENV{MIREVO_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIREVO_WINDOWS_DEPS)
list(PREPEND CMAKE_FIND_ROOT_PATH ${MIREVO_WINDOWS_DEPS})
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only system DLLs at run time: no MinGW runtime DLLs to ship beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
