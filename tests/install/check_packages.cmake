# cmake -P check_packages.cmake, with BUILD_DIR, WORK_DIR, CONSUMER_DIR,
# C_COMPILER, PKG_CONFIG, DPKG_DEB, VERSION, LICENSE and GGML_LICENSE set.
#
# The release artefacts as a user takes them:
# 1. `cmake --build BUILD_DIR --target package` makes the .deb and the
#    source archive, each with a .sha256 file that holds its checksum;
# 2. the .deb's fields (name, version, architecture, dependencies) and files
#    (both libraries with their links, the headers, the CMake and pkg-config
#    files, both licenses, each the file it was taken from), unpacked with
#    dpkg-deb -x into a temporary root;
# 3. the consumer built against that root with find_package and with
#    pkg-config, and run on its libraries;
# 4. the source archive: the tree at its top under cpu_linear-VERSION/, with
#    no build, git or cache files.
cmake_minimum_required(VERSION 3.21)

include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

file(REMOVE_RECURSE "${WORK_DIR}" "${BUILD_DIR}/packages")
file(MAKE_DIRECTORY "${WORK_DIR}")

# 1. The artefacts and their checksums.
run_checked("cmake --build --target package" ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target package)
set(deb "${BUILD_DIR}/packages/libcpu-linear_${VERSION}_amd64.deb")
set(source "${BUILD_DIR}/packages/cpu_linear-${VERSION}.tar.gz")
foreach(artefact "${deb}" "${source}")
  if(NOT EXISTS "${artefact}" OR NOT EXISTS "${artefact}.sha256")
    message(FATAL_ERROR "not made: ${artefact} and its .sha256")
  endif()
  file(SHA256 "${artefact}" hash)
  file(READ "${artefact}.sha256" listed)
  get_filename_component(name "${artefact}" NAME)
  if(NOT listed MATCHES "^${hash}  ${name}\n?$")
    message(FATAL_ERROR "${name}.sha256 says '${listed}', the file's SHA-256 is ${hash}")
  endif()
endforeach()

# 2. The .deb's fields and files.
foreach(pair "Package;libcpu-linear" "Version;${VERSION}" "Architecture;amd64")
  list(GET pair 0 field)
  list(GET pair 1 expected)
  run_checked("dpkg-deb -f ${field}" "${DPKG_DEB}" -f "${deb}" ${field})
  string(STRIP "${last_output}" value)
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "the .deb's ${field} is '${value}', expected '${expected}'")
  endif()
endforeach()
run_checked("dpkg-deb -f Depends" "${DPKG_DEB}" -f "${deb}" Depends)
if(NOT last_output MATCHES "libc6" OR NOT last_output MATCHES "libstdc\\+\\+6")
  message(FATAL_ERROR "the .deb does not depend on the C and C++ libraries: ${last_output}")
endif()
set(root "${WORK_DIR}/root")
run_checked("dpkg-deb -x" "${DPKG_DEB}" -x "${deb}" "${root}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${VERSION}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
if(major STREQUAL "0")
  set(soversion "${major_minor}")
else()
  set(soversion "${major}")
endif()
set(expected_files
    usr/include/cpu_linear.h usr/include/cpu_linear_version.h usr/include/cpu_linear_encoders.h
    usr/lib/cmake/cpu_linear/cpu_linear-config.cmake usr/lib/cmake/cpu_linear/cpu_linear-config-version.cmake
    usr/lib/cmake/cpu_linear/cpu_linear-targets.cmake usr/lib/cmake/cpu_linear/cpu_linear-targets-release.cmake
    usr/lib/pkgconfig/cpu_linear.pc usr/lib/pkgconfig/cpu_linear_encoders.pc
    usr/share/doc/cpu_linear/LICENSE usr/share/doc/cpu_linear/LICENSE.ggml)
foreach(lib cpu_linear cpu_linear_encoders)
  list(APPEND expected_files usr/lib/lib${lib}.so usr/lib/lib${lib}.so.${soversion} usr/lib/lib${lib}.so.${VERSION})
endforeach()
file(GLOB_RECURSE unpacked RELATIVE "${root}" LIST_DIRECTORIES false "${root}/*")
list(SORT unpacked)
list(SORT expected_files)
if(NOT unpacked STREQUAL expected_files)
  message(FATAL_ERROR "the .deb holds [${unpacked}], expected [${expected_files}] (no Python package, no ggml)")
endif()
foreach(pair "LICENSE;${LICENSE}" "LICENSE.ggml;${GGML_LICENSE}")
  list(GET pair 0 name)
  list(GET pair 1 from)
  file(SHA256 "${root}/usr/share/doc/cpu_linear/${name}" a)
  file(SHA256 "${from}" b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "the .deb's ${name} is not ${from}")
  endif()
endforeach()

# 3. A consumer of the unpacked root, by find_package and by pkg-config.
set(ENV{LD_LIBRARY_PATH} "${root}/usr/lib")
consumer_by_find_package("${root}/usr" "${WORK_DIR}/consumer-cmake")
set(ENV{PKG_CONFIG_PATH} "${root}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${root}/usr/lib/pkgconfig")
run_checked("pkg-config" "${PKG_CONFIG}" --cflags --libs cpu_linear cpu_linear_encoders)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
# Relocatable files: the directories are found from the .pc file's own place.
foreach(flag ${pc_flags})
  if(flag MATCHES "^-([IL])(.*)$")
    file(REAL_PATH "${CMAKE_MATCH_2}" dir)
    if(NOT dir STREQUAL "${root}/usr/include" AND NOT dir STREQUAL "${root}/usr/lib")
      message(FATAL_ERROR "pkg-config points outside the unpacked .deb: ${flag}")
    endif()
  endif()
endforeach()
run_checked("building the consumer with pkg-config" "${C_COMPILER}" -std=c11 "${CONSUMER_DIR}/consumer.c"
  ${pc_flags} -o "${WORK_DIR}/consumer-pc")
run_checked("running the consumer built with pkg-config" "${WORK_DIR}/consumer-pc")
if(NOT last_output MATCHES "consumer ok")
  message(FATAL_ERROR "the pkg-config consumer printed:\n${last_output}")
endif()
# It ran on the .deb's libraries.
run_checked("ldd" ldd "${WORK_DIR}/consumer-pc")
if(NOT last_output MATCHES "libcpu_linear.so.${soversion} => ${root}/usr/lib/")
  message(FATAL_ERROR "the consumer did not load the .deb's library:\n${last_output}")
endif()

# 4. The source archive.
run_checked("listing the source archive" ${CMAKE_COMMAND} -E tar tzf "${source}")
string(REGEX MATCHALL "[^\n]+" entries "${last_output}")
foreach(required CMakeLists.txt VERSION LICENSE README.md include/cpu_linear.h src/runtime cmake/ggml.cmake
                 python/pyproject.toml bindings/rust/Cargo.toml)
  list(FIND entries "cpu_linear-${VERSION}/${required}" at)
  list(FIND entries "cpu_linear-${VERSION}/${required}/" at_dir)
  if(at EQUAL -1 AND at_dir EQUAL -1)
    message(FATAL_ERROR "the source archive has no ${required}")
  endif()
endforeach()
foreach(entry ${entries})
  if(NOT entry MATCHES "^cpu_linear-${VERSION}/" OR entry MATCHES "/(build[^/]*|__pycache__|_CPack_Packages|target)/"
     OR entry MATCHES "/\\.git(/|$)")
    message(FATAL_ERROR "the source archive holds ${entry}")
  endif()
endforeach()
list(LENGTH entries n)
message(STATUS "the .deb and the source archive (${n} entries) as a user takes them")
