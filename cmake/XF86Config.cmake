# Provides the target xf86config::xf86config: the X server's configuration parser.
#
# A system libxf86config (static library and xf86Parser.h) is used when one is found; it lacks
# our mends of the parser. Otherwise the parser is built as a static library from the X server's
# source that Debian's package xorg-server-source installs as /usr/src/xorg-server.tar.xz (with
# Debian's own patches already applied): the parser's files and the few headers it includes are
# unpacked into the build tree, the patches of compat/xf86config/patches are applied in name
# order, and the small headers and server symbols of compat/xf86config complete it. Its headers
# have no extern "C": C++ users wrap the include.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(XPROTO REQUIRED IMPORTED_TARGET xproto)

set(XF86CONFIG_COMPAT_DIR "${PROJECT_SOURCE_DIR}/compat/xf86config")

find_path(XF86CONFIG_SYSTEM_INCLUDE_DIR xf86Parser.h PATH_SUFFIXES xorg)
find_library(XF86CONFIG_SYSTEM_LIBRARY NAMES libxf86config.a xf86config)

add_library(xf86config_server_symbols STATIC "${XF86CONFIG_COMPAT_DIR}/xf86config_compat.c")
target_compile_definitions(xf86config_server_symbols PRIVATE HAVE_XORG_CONFIG_H)
target_link_libraries(xf86config_server_symbols PRIVATE PkgConfig::XPROTO)

# Unpacks the parser from tarball into destination and applies the patches, unless destination
# already holds what this tarball and these patches give (its stamp file says so). The tree is
# made beside destination and renamed into place only when every patch applied, so a failed or
# interrupted run never leaves a half-patched parser to be built.
function(xf86config_unpack_parser tarball patches destination)
  file(SHA256 "${tarball}" tarball_checksum)
  set(patches_text "")
  foreach(patch_file IN LISTS patches)
    file(READ "${patch_file}" patch_text)
    string(APPEND patches_text "${patch_text}")
  endforeach()
  string(SHA256 patches_checksum "${patches_text}")
  set(stamp "tarball ${tarball_checksum}\npatches ${patches_checksum}\n")
  if(EXISTS "${destination}/.unpacked")
    file(READ "${destination}/.unpacked" old_stamp)
    if(old_stamp STREQUAL stamp)
      return()
    endif()
  endif()

  find_program(PATCH_PROGRAM patch REQUIRED)
  set(scratch "${destination}.unpacking")
  file(REMOVE_RECURSE "${scratch}")
  # TOUCH: files of a newer tarball may carry older times than the objects built from the last.
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${scratch}" TOUCH
       PATTERNS xorg-server/COPYING xorg-server/hw/xfree86/parser/*.[ch]
                xorg-server/hw/xfree86/common/xf86Optionstr.h xorg-server/include/os.h
                xorg-server/include/misc.h xorg-server/include/list.h
                xorg-server/include/Xprintf.h xorg-server/include/optionstr.h)
  set(tree "${scratch}/xorg-server")
  if(NOT EXISTS "${tree}/hw/xfree86/parser/xf86Parser.h")
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "libxf86config: ${tarball} holds no xorg-server/hw/xfree86/parser")
  endif()
  foreach(patch_file IN LISTS patches)
    execute_process(
      COMMAND "${PATCH_PROGRAM}" -d "${tree}" -s -N -p1 --no-backup-if-mismatch -r - -i "${patch_file}"
      RESULT_VARIABLE patch_status OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
    if(NOT patch_status EQUAL 0)
      file(REMOVE_RECURSE "${scratch}")
      message(FATAL_ERROR "libxf86config: ${patch_file} does not apply to ${tarball}:\n${patch_output}")
    endif()
  endforeach()
  file(WRITE "${tree}/.unpacked" "${stamp}")
  file(REMOVE_RECURSE "${destination}")
  get_filename_component(parent "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(RENAME "${tree}" "${destination}")
  file(REMOVE_RECURSE "${scratch}")
endfunction()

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
  set(XORG_SERVER_SOURCE_TARBALL "/usr/src/xorg-server.tar.xz" CACHE FILEPATH
      "The X server's source, as Debian's package xorg-server-source installs it")
  if(NOT EXISTS "${XORG_SERVER_SOURCE_TARBALL}" OR
     IS_DIRECTORY "${XORG_SERVER_SOURCE_TARBALL}")
    message(FATAL_ERROR "libxf86config: no system library and no ${XORG_SERVER_SOURCE_TARBALL}; "
                        "install the package xorg-server-source (scripts/install-deps does)")
  endif()
  file(GLOB parser_patches "${XF86CONFIG_COMPAT_DIR}/patches/*.patch")
  list(SORT parser_patches)
  # The path ends in third_party/xorg-server/hw/xfree86/parser: the sanitizer build's leak
  # suppressions name the parser by it.
  set(XF86CONFIG_SOURCE_DIR "${CMAKE_BINARY_DIR}/third_party/xorg-server")
  xf86config_unpack_parser("${XORG_SERVER_SOURCE_TARBALL}" "${parser_patches}" "${XF86CONFIG_SOURCE_DIR}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${XORG_SERVER_SOURCE_TARBALL}" ${parser_patches})
  list(LENGTH parser_patches patch_count)
  message(STATUS "libxf86config: built from ${XORG_SERVER_SOURCE_TARBALL} with ${patch_count} "
                 "patches of ${XF86CONFIG_COMPAT_DIR}/patches")
  set(parser_dir "${XF86CONFIG_SOURCE_DIR}/hw/xfree86/parser")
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
