# The Windows program, cross-built with cmake/mingw-w64-posix.cmake against
# the static libraries of scripts/windows-deps (given as
# -DCMAKE_FIND_ROOT_PATH=PREFIX), so that it imports Windows' own DLLs only.
# Included by the top-level CMakeLists.txt once its targets exist.

# RESTinio's package links http_parser by its bare name: the prefix's static
# archive under that name.
find_library(MIREVO_HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(http_parser STATIC IMPORTED)
set_target_properties(http_parser PROPERTIES IMPORTED_LOCATION ${MIREVO_HTTP_PARSER_LIBRARY})

# asio's AcceptEx and GetAcceptExSockaddrs and RESTinio's TransmitFile come
# from mswsock; asio names it by #pragma comment, which only MSVC reads.
target_link_libraries(mirevo_http PUBLIC mswsock)

# No link time in the PE header: the same sources give the same program.
target_link_options(mirevo PRIVATE -Wl,--no-insert-timestamp)

# A static libpq needs its own dependencies after it on the link line.
if(PostgreSQL_LIBRARY MATCHES "\\.a$" AND NOT PostgreSQL_LIBRARY MATCHES "\\.dll\\.a$")
  set_property(TARGET PostgreSQL::PostgreSQL APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    OpenSSL::SSL OpenSSL::Crypto secur32 ws2_32)
endif()

# The version resource and the icon.
include(${PROJECT_SOURCE_DIR}/packaging/windows/resources.cmake)
mirevo_windows_resources(mirevo ${PROJECT_VERSION})

# The platform layer speaks the wide Windows API only, as its check program
# is built (tests/platform).
target_compile_definitions(mirevo_platform PRIVATE UNICODE _UNICODE)
