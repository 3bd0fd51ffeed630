# The photo format libraries for a Windows build: the static libjpeg-turbo, zlib, libpng, libwebp,
# giflib and libtiff (with libdeflate) that scripts/winlibs (run by scripts/setup) builds once into
# the cache folder, as IMPORTED targets of the names the native build's find_package and
# pkg_check_modules give: JPEG::JPEG, ZLIB::ZLIB, PNG::PNG, GIF::GIF, TIFF::TIFF and
# PkgConfig::WEBP (and Deflate::Deflate, which TIFF::TIFF links).
#
# VELMIRA_WINLIBS_DIR names the folder the libraries are in (include/, lib/, licenses/). Left empty,
# as by default, it is the folder `scripts/winlibs --prefix TRIPLE` names for this toolchain's
# target: the build of exactly the versions and sources pinned in scripts/winlibs.lock with this
# compiler and the script's recipe, never another. VELMIRA_FORMAT_LIBRARIES_DIR holds the folder taken, for the
# licence files.
include_guard(GLOBAL)

if(NOT WIN32)
  message(FATAL_ERROR "FormatLibraries.cmake is for the Windows builds: the native build finds the "
                      "distribution's libraries with find_package")
endif()

set(VELMIRA_WINLIBS_DIR "" CACHE PATH
    "The Windows format libraries' folder (empty: the build scripts/winlibs made for this toolchain)")

set(velmira_winlibs_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/winlibs)
if(VELMIRA_WINLIBS_DIR)
  set(velmira_winlibs ${VELMIRA_WINLIBS_DIR})
  set(velmira_winlibs_how "VELMIRA_WINLIBS_DIR")
else()
  if(NOT VELMIRA_MINGW_TRIPLE)
    message(FATAL_ERROR "No VELMIRA_MINGW_TRIPLE: configure with one of the project's mingw toolchain "
                        "files, or set VELMIRA_WINLIBS_DIR")
  endif()
  execute_process(COMMAND ${velmira_winlibs_script} --prefix ${VELMIRA_MINGW_TRIPLE}
                  OUTPUT_VARIABLE velmira_winlibs ERROR_VARIABLE velmira_winlibs_error
                  RESULT_VARIABLE velmira_winlibs_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT velmira_winlibs_rc EQUAL 0 OR velmira_winlibs STREQUAL "")
    message(FATAL_ERROR "scripts/winlibs --prefix ${VELMIRA_MINGW_TRIPLE} failed: ${velmira_winlibs_error}")
  endif()
  set(velmira_winlibs_how "the build scripts/winlibs makes for ${VELMIRA_MINGW_TRIPLE}")
  # A complete build writes its stamp last: a folder without one is missing or half-done.
  if(NOT EXISTS ${velmira_winlibs}/stamp)
    message(FATAL_ERROR
      "The format libraries for ${VELMIRA_MINGW_TRIPLE} are not built (no ${velmira_winlibs}/stamp). "
      "Run scripts/setup as root (it builds them into the cache folder once, in a few minutes), or "
      "scripts/winlibs on its own; or name a folder that has them with -DVELMIRA_WINLIBS_DIR=...")
  endif()
  # Configure again when the libraries are rebuilt, or the script's recipe or the pins change.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${velmira_winlibs}/stamp ${velmira_winlibs_script} ${velmira_winlibs_script}.lock)
endif()

set(velmira_winlibs_missing "")
foreach(file include/jpeglib.h include/zlib.h include/png.h include/webp/decode.h include/gif_lib.h
             include/tiffio.h include/libdeflate.h lib/libjpeg.a lib/libz.a lib/libpng16.a lib/libwebp.a
             lib/libgif.a lib/libtiff.a lib/libdeflate.a)
  if(NOT EXISTS ${velmira_winlibs}/${file})
    list(APPEND velmira_winlibs_missing ${file})
  endif()
endforeach()
if(velmira_winlibs_missing)
  list(JOIN velmira_winlibs_missing ", " velmira_winlibs_missing)
  message(FATAL_ERROR "The format libraries' folder ${velmira_winlibs} (${velmira_winlibs_how}) lacks "
                      "${velmira_winlibs_missing}: run scripts/setup as root to build them")
endif()
message(STATUS "Format libraries: ${velmira_winlibs}")
set(VELMIRA_FORMAT_LIBRARIES_DIR ${velmira_winlibs})

function(velmira_format_library target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${velmira_winlibs}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${velmira_winlibs}/include
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
velmira_format_library(ZLIB::ZLIB libz.a)
velmira_format_library(JPEG::JPEG libjpeg.a)
velmira_format_library(PNG::PNG libpng16.a ZLIB::ZLIB)
velmira_format_library(GIF::GIF libgif.a)
velmira_format_library(Deflate::Deflate libdeflate.a)
velmira_format_library(TIFF::TIFF libtiff.a JPEG::JPEG Deflate::Deflate ZLIB::ZLIB)
# libwebp 1.2.4's CMake build puts the sharp YUV conversion into libwebp itself, and its threads
# are Windows threads: nothing else to link.
velmira_format_library(PkgConfig::WEBP libwebp.a)
