# ggml 0.23.0, the source of the block-quantized dot products and quantizers.
#
# Include after project(). Provides:
#   ggml-base, ggml-cpu             static, position-independent libraries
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
# The block-type results are what ggml's AVX2 routines give as ggml builds
# them, so ggml is compiled with its own flags only, whatever the library's
# build type or instrumentation:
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
# Do not add flags to the ggml targets themselves.
#
# The CPU backend is built for x86-64 with AVX2, FMA, F16C and BMI2 and
# nothing above (no AVX-512, AVX-VNNI or AMX), without OpenMP, BLAS, other
# backends or loadable variants. None of it may run before the library's
# processor check.

include_guard(GLOBAL)

set(CPU_LINEAR_GGML_SOURCE_DIR "" CACHE PATH
    "An extracted ggml source tree to use instead of downloading the pinned one")
set(CPU_LINEAR_GGML_CACHE_DIR "${CMAKE_BINARY_DIR}/_deps/ggml-src" CACHE PATH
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

# A function, so that every setting below stays in ggml's scope.
function(_cpu_linear_add_ggml ggml_dir binary_dir)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(CMAKE_C_VISIBILITY_PRESET hidden)
  set(CMAKE_CXX_VISIBILITY_PRESET hidden)
  set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
  foreach(lang C CXX)
    set(CMAKE_${lang}_CLANG_TIDY "")
    set(CMAKE_${lang}_CPPCHECK "")
    set(CMAKE_${lang}_INCLUDE_WHAT_YOU_USE "")
  endforeach()

  # The flags that reach ggml: its Release flags in the configuration-free
  # variable, every per-configuration variable empty (custom configurations
  # included), so that no build type of the parent changes ggml's code.
  if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    # Otherwise ggml writes Release into the parent's cached build type.
    set(CMAKE_BUILD_TYPE Release)
  endif()
  list(JOIN CPU_LINEAR_GGML_HARDENING_FLAGS " " hardening)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS "-O3 -DNDEBUG ${hardening} -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")
  endforeach()
  set(CMAKE_ASM_FLAGS "-O3 -DNDEBUG")
  foreach(lang C CXX ASM)
    foreach(config Debug Release RelWithDebInfo MinSizeRel ${CMAKE_BUILD_TYPE} ${CMAKE_CONFIGURATION_TYPES})
      string(TOUPPER "${config}" config)
      set(CMAKE_${lang}_FLAGS_${config} "")
    endforeach()
  endforeach()

  foreach(option NATIVE AVX_VNNI AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16
                 AMX_TILE AMX_INT8 AMX_BF16
                 OPENMP BLAS LLAMAFILE CPU_HBM CPU_KLEIDIAI CPU_ALL_VARIANTS BACKEND_DL
                 CUDA HIP MUSA VULKAN METAL SYCL OPENCL WEBGPU CANN RPC ZDNN ZENDNN
                 OPENVINO HEXAGON VIRTGPU ET
                 BUILD_TESTS BUILD_EXAMPLES STATIC LTO CCACHE GPROF
                 ALL_WARNINGS FATAL_WARNINGS
                 SANITIZE_THREAD SANITIZE_ADDRESS SANITIZE_UNDEFINED)
    set(GGML_${option} OFF)
  endforeach()
  foreach(option CPU SSE42 AVX AVX2 FMA F16C BMI2)
    set(GGML_${option} ON)
  endforeach()
  set(GGML_BACKEND_DIR "")

  # Directory-wide options and definitions of the parent (a global
  # -fsanitize=..., for instance) are held back while ggml's targets are made.
  get_directory_property(parent_options COMPILE_OPTIONS)
  get_directory_property(parent_definitions COMPILE_DEFINITIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "" COMPILE_DEFINITIONS "")
  add_subdirectory("${ggml_dir}" "${binary_dir}" EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${parent_options}"
                                      COMPILE_DEFINITIONS "${parent_definitions}")

  # ggml turns on libstdc++ assertions in Debug; its build is the same in
  # every configuration.
  get_directory_property(definitions DIRECTORY "${ggml_dir}/src" COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "_GLIBCXX_ASSERTIONS")
  set_property(DIRECTORY "${ggml_dir}/src" PROPERTY COMPILE_DEFINITIONS "${definitions}")

  foreach(target ggml-base ggml-cpu)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      message(FATAL_ERROR "ggml: ${target} is a ${type}, expected a static library")
    endif()
  endforeach()
endfunction()

_cpu_linear_add_ggml("${_cpu_linear_ggml_dir}" "${CMAKE_BINARY_DIR}/_deps/ggml-build")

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
