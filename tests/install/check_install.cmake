# cmake -P check_install.cmake, with BUILD_DIR, WORK_DIR, CONSUMER_DIR, LIBDIR,
# DOCDIR, C_COMPILER, PKG_CONFIG, NM, READELF, VERSION_FILE, VERSION,
# SOVERSION, LICENSE and GGML_LICENSE set.
#
# 1. cmake --install BUILD_DIR into WORK_DIR/prefix;
# 2. the installed files: headers, libraries with SONAME and version links,
#    only the public functions exported; the library's license and ggml's,
#    each the file it was taken from; no ggml file installed, no ggml library
#    needed, no ggml header included, no package file naming ggml;
# 3. one version everywhere: the VERSION file, project(), the headers, the
#    CMake package, pkg-config, the SONAME;
# 4. the consumer built with find_package(cpu_linear COMPONENTS encoders) and
#    run; a component that does not exist, or a version above, refused;
# 5. the consumer built with the flags of pkg-config and run.
# The Python package's installs are checked by check_python_install.py.
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run_checked("cmake --install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The installed files.
file(STRINGS "${VERSION_FILE}" file_version LIMIT_COUNT 1)
if(NOT file_version STREQUAL VERSION)
  message(FATAL_ERROR "project() has version ${VERSION}, the VERSION file ${file_version}")
endif()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(f include/cpu_linear.h include/cpu_linear_version.h include/cpu_linear_encoders.h
          ${DOCDIR}/LICENSE ${DOCDIR}/LICENSE.ggml
          ${LIBDIR}/cmake/cpu_linear/cpu_linear-config.cmake
          ${LIBDIR}/cmake/cpu_linear/cpu_linear-config-version.cmake
          ${LIBDIR}/pkgconfig/cpu_linear.pc ${LIBDIR}/pkgconfig/cpu_linear_encoders.pc)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(pair "LICENSE;${LICENSE}" "LICENSE.ggml;${GGML_LICENSE}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  file(SHA256 "${prefix}/${DOCDIR}/${name}" installed_hash)
  file(SHA256 "${source}" source_hash)
  if(NOT installed_hash STREQUAL source_hash)
    message(FATAL_ERROR "${DOCDIR}/${name} is not ${source}")
  endif()
endforeach()
file(READ "${prefix}/${DOCDIR}/LICENSE.ggml" ggml_license)
if(NOT ggml_license MATCHES "MIT License" OR NOT ggml_license MATCHES "The ggml authors")
  message(FATAL_ERROR "${DOCDIR}/LICENSE.ggml is not ggml's MIT license")
endif()

# 0.x: the SONAME carries the minor version (libcpu_linear.so.0.1).
string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${VERSION}")
if(major STREQUAL "0")
  set(expected_soversion "${major_minor}")
else()
  set(expected_soversion "${major}")
endif()
if(NOT SOVERSION STREQUAL expected_soversion)
  message(FATAL_ERROR "the SONAME version is ${SOVERSION}, expected ${expected_soversion} for version ${VERSION}")
endif()
foreach(lib cpu_linear cpu_linear_encoders)
  set(dir "${prefix}/${LIBDIR}")
  file(READ_SYMLINK "${dir}/lib${lib}.so" dev_link)
  file(READ_SYMLINK "${dir}/lib${lib}.so.${SOVERSION}" soname_link)
  if(NOT dev_link STREQUAL "lib${lib}.so.${SOVERSION}" OR NOT soname_link STREQUAL "lib${lib}.so.${VERSION}")
    message(FATAL_ERROR "lib${lib}.so -> ${dev_link} -> ${soname_link}, expected lib${lib}.so.${SOVERSION} "
                        "-> lib${lib}.so.${VERSION}")
  endif()
  run_checked("readelf" ${READELF} -d "${dir}/lib${lib}.so.${VERSION}")
  string(REPLACE "." "\\." soname_pattern "lib${lib}.so.${SOVERSION}")
  if(NOT last_output MATCHES "\\(SONAME\\)[^\n]*\\[${soname_pattern}\\]")
    message(FATAL_ERROR "lib${lib}.so.${VERSION} has no SONAME lib${lib}.so.${SOVERSION}:\n${last_output}")
  endif()
  if(last_output MATCHES "\\(NEEDED\\)[^\n]*ggml")
    message(FATAL_ERROR "lib${lib}.so needs a ggml library:\n${last_output}")
  endif()
  run_checked("nm" ${NM} -D --defined-only "${dir}/lib${lib}.so.${VERSION}")
  string(REGEX MATCHALL "[^\n]+" lines "${last_output}")
  set(exported "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT exported)
  if(lib STREQUAL "cpu_linear")
    set(expected "cpu_linear;cpu_linear_supported")
  else()
    set(expected cpu_linear_decode_quant cpu_linear_describe_encoding cpu_linear_encode_fp4 cpu_linear_encode_fp8
                 cpu_linear_encode_int8 cpu_linear_encode_quant cpu_linear_encoding_count cpu_linear_explain
                 cpu_linear_fp4_scale_bytes cpu_linear_fp4_scale_offsets cpu_linear_fp8_from_float
                 cpu_linear_weight_bytes)
  endif()
  if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "lib${lib}.so exports [${exported}], expected [${expected}]")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(f ${installed})
  # ggml's license goes beside the libraries' and into the Python package's
  # dist-info; nothing else of ggml.
  if(f MATCHES "ggml" AND NOT f STREQUAL "${DOCDIR}/LICENSE.ggml" AND NOT f MATCHES "/cpu_linear-[0-9.]+\\.dist-info/LICENSE\\.ggml$")
    message(FATAL_ERROR "a ggml file was installed: ${f}")
  endif()
  # The package files must not ask a consumer for ggml: no dependency, path
  # or flag that names it.
  if(f MATCHES "\\.(cmake|pc)$")
    file(READ "${prefix}/${f}" text)
    if(text MATCHES "ggml")
      message(FATAL_ERROR "${f} refers to ggml")
    endif()
  endif()
  # The headers may speak of ggml's block formats (kind 0 takes ggml's type
  # ids), but must not include anything of it: only the C headers and each
  # other (the encoders header takes linear_item from cpu_linear.h).
  if(f MATCHES "\\.h$")
    file(STRINGS "${prefix}/${f}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(<(stdint|stddef)\\.h>|\"cpu_linear(_version)?\\.h\")")
        message(FATAL_ERROR "${f} includes more than the C standard headers: ${line}")
      endif()
    endforeach()
  endif()
endforeach()

# find_package.
consumer_by_find_package("${prefix}" "${WORK_DIR}/consumer-cmake")
message(STATUS "find_package: ${last_output}")
# The consumer prints the versions of both headers.
if(NOT last_output MATCHES "cpu_linear ${VERSION} \\(encoders ${VERSION}, ${VERSION}\\): consumer ok")
  message(FATAL_ERROR "the installed headers do not give version ${VERSION}:\n${last_output}")
endif()
# A component the package does not have is refused.
file(WRITE "${WORK_DIR}/no-such-component/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\nfind_package(cpu_linear REQUIRED COMPONENTS decoders)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/no-such-component" -B "${WORK_DIR}/no-such-component/build"
                        "-DCMAKE_PREFIX_PATH=${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "decoders")
  message(FATAL_ERROR "find_package(cpu_linear COMPONENTS decoders) was not refused by name:\n${out}${err}")
endif()
# A version the package does not satisfy is rejected.
file(WRITE "${WORK_DIR}/too-new/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\nfind_package(cpu_linear ${major}.99 REQUIRED)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/too-new" -B "${WORK_DIR}/too-new/build"
                        "-DCMAKE_PREFIX_PATH=${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package(cpu_linear ${major}.99) accepted version ${VERSION}")
endif()

# pkg-config.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
foreach(pc cpu_linear cpu_linear_encoders)
  run_checked("pkg-config --modversion" ${PKG_CONFIG} --modversion ${pc})
  string(STRIP "${last_output}" pc_version)
  if(NOT pc_version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config gives ${pc} version ${pc_version}, expected ${VERSION}")
  endif()
endforeach()
run_checked("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs cpu_linear cpu_linear_encoders)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
run_checked("compiling the consumer with pkg-config's flags" ${C_COMPILER} -std=c11 -Wall -Werror
  "${CONSUMER_DIR}/consumer.c" ${pc_flags} -lm -o "${WORK_DIR}/consumer-pc")
set(ENV{LD_LIBRARY_PATH} "${prefix}/${LIBDIR}")
run_checked("running the consumer built with pkg-config" "${WORK_DIR}/consumer-pc")
message(STATUS "pkg-config: ${last_output}")
