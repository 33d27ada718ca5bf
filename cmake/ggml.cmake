# ggml 0.23.0, the source of the block-quantized dot products and quantizers.
#
# Include after project(). Provides:
#   cpu_linear::ggml-base, cpu_linear::ggml-cpu
#                                   static, position-independent libraries
#                                   (imported targets of this directory and
#                                   below: a host project that has its own
#                                   ggml, ggml-base and ggml-cpu never sees
#                                   them)
#   CPU_LINEAR_GGML_INCLUDE_DIRS    ggml's include/ (ggml.h, ggml-cpu.h) and src/
#                                   (ggml-quants.h, ggml-common.h)
#   CPU_LINEAR_GGML_DIR             the ggml source tree that is built
#   CPU_LINEAR_GGML_LICENSE         its license file
#   CPU_LINEAR_GGML_HARDENING_FLAGS  the hardening compile flags ggml is built
#                                   with, as a list (the library's own targets
#                                   use them too)
# Cache variables:
#   CPU_LINEAR_GGML_SOURCE_DIR      an extracted ggml tree to use instead of the
#                                   pinned download (empty: download)
#   CPU_LINEAR_GGML_CACHE_DIR       where the download is kept; build trees may
#                                   share one
#
# ggml is built as a CMake project of its own (cmake/ggml_internal/, an
# external project of this build), never as a subdirectory of this one: its
# target names stay out of the host's, and nothing of this build's settings
# reaches it.  The block-type results are what ggml's AVX2 routines give as
# ggml builds them, so ggml is compiled with its own flags only, whatever the
# library's build type or instrumentation:
#   - -O3 -DNDEBUG (ggml's Release) in every configuration, Debug included,
#     with the hardening flags of the libraries that link it (they change no
#     arithmetic: canaries, checked C library calls, end-branch markers);
#   - none of the parent's CMAKE_<LANG>_FLAGS, CMAKE_<LANG>_FLAGS_<CONFIG>,
#     add_compile_options() or add_compile_definitions() reach it, so
#     sanitizers, coverage and -ffp-contract=off given through any of these
#     apply to the library's own targets only (GCC contracts a scalar line of
#     ggml's Q5_K dot into an FMA; ggml's results depend on that);
#   - -fvisibility=hidden, so nothing of ggml is exported from a shared
#     library that links it.
# Only the compilers are passed on.  Do not add flags to ggml's build.
#
# The CPU backend is built for x86-64 with AVX2, FMA, F16C and BMI2 and
# nothing above (no AVX-512, AVX-VNNI or AMX), without OpenMP, BLAS, other
# backends or loadable variants. None of it may run before the library's
# processor check.

include_guard(GLOBAL)

set(CPU_LINEAR_GGML_SOURCE_DIR "" CACHE PATH
    "An extracted ggml source tree to use instead of downloading the pinned one")
set(CPU_LINEAR_GGML_CACHE_DIR "${CMAKE_BINARY_DIR}/_deps/cpu_linear-ggml-src" CACHE PATH
    "Where the pinned ggml source is downloaded and extracted")

set(_cpu_linear_ggml_version "0.23.0")

set(CPU_LINEAR_GGML_HARDENING_FLAGS -fstack-protector-strong -fcf-protection=full)

if(CPU_LINEAR_GGML_SOURCE_DIR)
  set(_cpu_linear_ggml_dir "${CPU_LINEAR_GGML_SOURCE_DIR}")
else()
  set(_cpu_linear_fetch_ggml "${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch_ggml.cmake")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_cpu_linear_fetch_ggml}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DCACHE_DIR=${CPU_LINEAR_GGML_CACHE_DIR}"
            -P "${_cpu_linear_fetch_ggml}"
    RESULT_VARIABLE _cpu_linear_fetch_result)
  if(NOT _cpu_linear_fetch_result EQUAL 0)
    message(FATAL_ERROR "ggml: fetching the pinned source failed (see the error above)")
  endif()
  set(_cpu_linear_ggml_dir "${CPU_LINEAR_GGML_CACHE_DIR}/llama.cpp/ggml")
endif()
get_filename_component(_cpu_linear_ggml_dir "${_cpu_linear_ggml_dir}" ABSOLUTE)
set(CPU_LINEAR_GGML_DIR "${_cpu_linear_ggml_dir}")

foreach(_cpu_linear_file CMakeLists.txt include/ggml.h include/ggml-cpu.h src/ggml-quants.h src/ggml-common.h)
  if(NOT EXISTS "${_cpu_linear_ggml_dir}/${_cpu_linear_file}")
    message(FATAL_ERROR "ggml: ${_cpu_linear_ggml_dir} is not a ggml source tree (no ${_cpu_linear_file})")
  endif()
endforeach()

file(STRINGS "${_cpu_linear_ggml_dir}/CMakeLists.txt" _cpu_linear_version_lines
     REGEX "^set\\(GGML_VERSION_(MAJOR|MINOR|PATCH) [0-9]+\\)")
string(REGEX REPLACE "set\\(GGML_VERSION_[A-Z]+ ([0-9]+)\\)" "\\1"
       _cpu_linear_found_version "${_cpu_linear_version_lines}")
string(REPLACE ";" "." _cpu_linear_found_version "${_cpu_linear_found_version}")
if(NOT _cpu_linear_found_version STREQUAL _cpu_linear_ggml_version)
  message(WARNING "ggml: ${_cpu_linear_ggml_dir} is ggml '${_cpu_linear_found_version}', "
                  "not the pinned ${_cpu_linear_ggml_version}; block-type results may differ")
endif()

include(ExternalProject)
list(JOIN CPU_LINEAR_GGML_HARDENING_FLAGS " " _cpu_linear_hardening)
set(_cpu_linear_ggml_build "${PROJECT_BINARY_DIR}/_deps/cpu_linear-ggml-build")
set(_cpu_linear_ggml_base_lib "${_cpu_linear_ggml_build}/ggml/src/libggml-base.a")
set(_cpu_linear_ggml_cpu_lib "${_cpu_linear_ggml_build}/ggml/src/libggml-cpu.a")
ExternalProject_Add(cpu_linear_ggml_build
  SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/ggml_internal"
  BINARY_DIR "${_cpu_linear_ggml_build}"
  CMAKE_ARGS "-DGGML_SOURCE_DIR=${_cpu_linear_ggml_dir}"
             "-DGGML_HARDENING_FLAGS=${_cpu_linear_hardening}"
             "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
             "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_cpu_linear_ggml_base_lib}" "${_cpu_linear_ggml_cpu_lib}"
  # A change of the ggml tree rebuilds it (make finds nothing to do otherwise).
  BUILD_ALWAYS TRUE)

# The two libraries as imported targets of this directory: the names carry
# the namespace, so they cannot meet a host's ggml-base or ggml-cpu.
add_library(cpu_linear::ggml-base STATIC IMPORTED)
set_target_properties(cpu_linear::ggml-base PROPERTIES
  IMPORTED_LOCATION "${_cpu_linear_ggml_base_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_cpu_linear_ggml_dir}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
add_dependencies(cpu_linear::ggml-base cpu_linear_ggml_build)
add_library(cpu_linear::ggml-cpu STATIC IMPORTED)
set_target_properties(cpu_linear::ggml-cpu PROPERTIES
  IMPORTED_LOCATION "${_cpu_linear_ggml_cpu_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_cpu_linear_ggml_dir}/include"
  INTERFACE_LINK_LIBRARIES cpu_linear::ggml-base)
add_dependencies(cpu_linear::ggml-cpu cpu_linear_ggml_build)
find_package(Threads REQUIRED)

set(CPU_LINEAR_GGML_INCLUDE_DIRS
    "${_cpu_linear_ggml_dir}/include"
    "${_cpu_linear_ggml_dir}/src")

# ggml's license, installed beside the libraries that link it in: the file of
# the tree that was built (a ggml repository has it at its top, the llama.cpp
# tree of the pinned download one level above ggml/).
set(CPU_LINEAR_GGML_LICENSE "")
foreach(_cpu_linear_file "${_cpu_linear_ggml_dir}/LICENSE" "${_cpu_linear_ggml_dir}/../LICENSE")
  if(NOT CPU_LINEAR_GGML_LICENSE AND EXISTS "${_cpu_linear_file}")
    get_filename_component(CPU_LINEAR_GGML_LICENSE "${_cpu_linear_file}" ABSOLUTE)
  endif()
endforeach()
if(CPU_LINEAR_GGML_LICENSE)
  file(READ "${CPU_LINEAR_GGML_LICENSE}" _cpu_linear_license_text)
  if(NOT _cpu_linear_license_text MATCHES "ggml authors" OR
     NOT _cpu_linear_license_text MATCHES "Permission is hereby granted")
    set(CPU_LINEAR_GGML_LICENSE "")
  endif()
endif()
if(NOT CPU_LINEAR_GGML_LICENSE)
  message(FATAL_ERROR "ggml: no license of the ggml authors in ${_cpu_linear_ggml_dir}/LICENSE or "
                      "${_cpu_linear_ggml_dir}/../LICENSE; the libraries link ggml in and must carry its notice")
endif()
