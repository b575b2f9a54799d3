# Provides the target xf86config::xf86config: the X server's configuration parser.
#
# A system libxf86config (static library and xf86Parser.h) is used when one is found; it lacks
# our mends of the parser. Otherwise the parser is built as a static library from the
# xorg-server source that scripts/install-deps unpacks into third_party/xorg-server with the
# patches of compat/xf86config/patches applied, with the small headers and the server symbols
# of compat/xf86config. Its headers have no extern "C": C++ users wrap the include.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(XPROTO REQUIRED IMPORTED_TARGET xproto)

set(XF86CONFIG_COMPAT_DIR "${PROJECT_SOURCE_DIR}/compat/xf86config")

find_path(XF86CONFIG_SYSTEM_INCLUDE_DIR xf86Parser.h PATH_SUFFIXES xorg)
find_library(XF86CONFIG_SYSTEM_LIBRARY NAMES libxf86config.a xf86config)

add_library(xf86config_server_symbols STATIC "${XF86CONFIG_COMPAT_DIR}/xf86config_compat.c")
target_compile_definitions(xf86config_server_symbols PRIVATE HAVE_XORG_CONFIG_H)
target_link_libraries(xf86config_server_symbols PRIVATE PkgConfig::XPROTO)

if(XF86CONFIG_SYSTEM_INCLUDE_DIR AND XF86CONFIG_SYSTEM_LIBRARY)
  message(STATUS "libxf86config: system library ${XF86CONFIG_SYSTEM_LIBRARY}, "
                 "without the mends of ${XF86CONFIG_COMPAT_DIR}/patches")
  target_include_directories(xf86config_server_symbols PRIVATE
    "${XF86CONFIG_COMPAT_DIR}" "${XF86CONFIG_SYSTEM_INCLUDE_DIR}")
  add_library(xf86config_parser UNKNOWN IMPORTED)
  set_target_properties(xf86config_parser PROPERTIES
    IMPORTED_LOCATION "${XF86CONFIG_SYSTEM_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${XF86CONFIG_SYSTEM_INCLUDE_DIR}")
else()
  set(XF86CONFIG_SOURCE_DIR "${PROJECT_SOURCE_DIR}/third_party/xorg-server")
  set(parser_dir "${XF86CONFIG_SOURCE_DIR}/hw/xfree86/parser")
  if(NOT EXISTS "${parser_dir}/xf86Parser.h")
    message(FATAL_ERROR "libxf86config: no system library and no parser source in "
                        "${XF86CONFIG_SOURCE_DIR}; run scripts/install-deps")
  endif()
  # The stamp that scripts/install-deps leaves holds the checksum of the patches it applied:
  # a tree unpacked with other patches, or none, must not be built as if it had these.
  file(GLOB parser_patches "${XF86CONFIG_COMPAT_DIR}/patches/*.patch")
  list(SORT parser_patches)
  set(patches_text "")
  foreach(patch_file IN LISTS parser_patches)
    file(READ "${patch_file}" patch_text)
    string(APPEND patches_text "${patch_text}")
  endforeach()
  string(SHA256 patches_checksum "${patches_text}")
  file(STRINGS "${XF86CONFIG_SOURCE_DIR}/.unpacked" unpacked_stamp)
  if(NOT "patches ${patches_checksum}" IN_LIST unpacked_stamp)
    message(FATAL_ERROR "libxf86config: ${XF86CONFIG_SOURCE_DIR} was unpacked without the "
                        "current patches of ${XF86CONFIG_COMPAT_DIR}/patches; run scripts/install-deps")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${parser_patches} "${XF86CONFIG_SOURCE_DIR}/.unpacked")
  message(STATUS "libxf86config: built from ${XF86CONFIG_SOURCE_DIR}")
  set(parser_sources)
  foreach(unit Device Files Flags Input InputClass OutputClass Layout Module Video Monitor
               Pointer Screen Vendor read scan write DRI Extensions)
    list(APPEND parser_sources "${parser_dir}/${unit}.c")
  endforeach()
  add_library(xf86config_parser STATIC ${parser_sources})
  # xf86Parser.h includes the option record headers of include/ and hw/xfree86/common.
  target_include_directories(xf86config_parser SYSTEM PUBLIC
    "${parser_dir}" "${XF86CONFIG_SOURCE_DIR}/include"
    "${XF86CONFIG_SOURCE_DIR}/hw/xfree86/common")
  target_include_directories(xf86config_parser PRIVATE "${XF86CONFIG_COMPAT_DIR}")
  target_compile_definitions(xf86config_parser PRIVATE HAVE_XORG_CONFIG_H)
  # Third-party code: its warnings are not ours to fix, and -Werror must not stop it.
  target_compile_options(xf86config_parser PRIVATE -w)
  target_link_libraries(xf86config_parser PUBLIC PkgConfig::XPROTO)
  target_include_directories(xf86config_server_symbols PRIVATE
    "${XF86CONFIG_COMPAT_DIR}" "${parser_dir}" "${XF86CONFIG_SOURCE_DIR}/include"
    "${XF86CONFIG_SOURCE_DIR}/hw/xfree86/common")
endif()

# The parser calls back into the server symbols and they call the parser's option helpers.
add_library(xf86config INTERFACE)
target_link_libraries(xf86config INTERFACE
  xf86config_parser xf86config_server_symbols xf86config_parser PkgConfig::XPROTO)
add_library(xf86config::xf86config ALIAS xf86config)
