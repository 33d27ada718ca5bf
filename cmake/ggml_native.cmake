# A second ggml for the benchmark only: the same source tree as the library's
# (cmake/ggml.cmake), built as users build it for their own machine,
# GGML_NATIVE=ON (-march=native), in a separate CMake project of its own
# (cmake/ggml_native/) so that its targets and symbols never meet the
# library's ggml.  Everything else as the library's ggml: static,
# position-independent, hidden symbols, ggml's Release flags, no OpenMP,
# BLAS, llamafile or other backends.
#
# Include after cmake/ggml.cmake. Provides:
#   cpu_linear_bench_ggml_native_libs   interface target: its two static
#                                       libraries (ggml-cpu, ggml-base), built
#                                       on demand
#   CPU_LINEAR_BENCH_GGML_NATIVE_FLAGS  what it was built with, for the record

include_guard(GLOBAL)
include(ExternalProject)

list(GET CPU_LINEAR_GGML_INCLUDE_DIRS 0 _bench_ggml_include)
get_filename_component(_bench_ggml_source "${_bench_ggml_include}" DIRECTORY)
set(_bench_ggml_native_dir "${CMAKE_BINARY_DIR}/_deps/ggml-native-build")
set(_bench_ggml_native_libs
    "${_bench_ggml_native_dir}/ggml/src/libggml-cpu.a"
    "${_bench_ggml_native_dir}/ggml/src/libggml-base.a")

set(_bench_ggml_native_args
    "-DGGML_SOURCE_DIR=${_bench_ggml_source}"
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_C_VISIBILITY_PRESET=hidden
    -DCMAKE_CXX_VISIBILITY_PRESET=hidden
    -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON
    -DGGML_NATIVE=ON
    -DGGML_CPU=ON
    -DGGML_OPENMP=OFF
    -DGGML_BLAS=OFF
    -DGGML_LLAMAFILE=OFF
    -DGGML_CPU_ALL_VARIANTS=OFF
    -DGGML_BACKEND_DL=OFF
    -DGGML_BUILD_TESTS=OFF
    -DGGML_BUILD_EXAMPLES=OFF
    -DGGML_CCACHE=OFF
    -DGGML_LTO=OFF)
set(CPU_LINEAR_BENCH_GGML_NATIVE_FLAGS "-O3 -DNDEBUG -march=native")

ExternalProject_Add(cpu_linear_bench_ggml_native_build
  SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/ggml_native"
  BINARY_DIR "${_bench_ggml_native_dir}"
  CMAKE_ARGS ${_bench_ggml_native_args}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_bench_ggml_native_libs}
  EXCLUDE_FROM_ALL TRUE
  # A change of the source tree or of these settings rebuilds it.
  BUILD_ALWAYS TRUE)

add_library(cpu_linear_bench_ggml_native_libs INTERFACE)
target_link_libraries(cpu_linear_bench_ggml_native_libs INTERFACE ${_bench_ggml_native_libs} Threads::Threads m)
add_dependencies(cpu_linear_bench_ggml_native_libs cpu_linear_bench_ggml_native_build)
