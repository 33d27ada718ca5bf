# cmake -P check_subproject.cmake, with MODE (add_subdirectory or
# FetchContent), SOURCE_DIR, WORK_DIR, HOST_DIR, GGML_DIR, GENERATOR,
# C_COMPILER, CXX_COMPILER, VERSION, JOBS and NM set, and BESIDE_GGML (ON:
# the host adds the same ggml tree as a ggml of its own first).
#
# Configures the host project of HOST_DIR, which takes cpu_linear in by MODE
# (FetchContent from a local archive of the sources, checked by its hash: no
# network), with the ggml tree of this build; builds only the host's program
# and runs it.
cmake_minimum_required(VERSION 3.21)

include(${CMAKE_CURRENT_LIST_DIR}/../install/script_support.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(args "-DCPU_LINEAR_MODE=${MODE}")
if(MODE STREQUAL "FetchContent")
  # What a release archive holds: the tree without builds or git.
  file(GLOB entries RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(FILTER entries EXCLUDE REGEX "^(build.*|\\..*|out)$")
  set(archive "${WORK_DIR}/cpu_linear.tar.gz")
  run_checked("packing the sources" ${CMAKE_COMMAND} -E chdir "${SOURCE_DIR}"
              ${CMAKE_COMMAND} -E tar czf "${archive}" ${entries})
  file(SHA256 "${archive}" sha256)
  list(APPEND args "-DCPU_LINEAR_URL=file://${archive}" "-DCPU_LINEAR_SHA256=${sha256}")
else()
  list(APPEND args "-DCPU_LINEAR_SOURCE=${SOURCE_DIR}")
endif()
if(BESIDE_GGML)
  list(APPEND args "-DHOST_GGML_DIR=${GGML_DIR}")
endif()

run_checked("configuring the host (${MODE})" ${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${WORK_DIR}/build"
  -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCPU_LINEAR_GGML_SOURCE_DIR=${GGML_DIR}" ${args})
# No configure message of the host says that cpu_linear's targets clash.
if(NOT last_output MATCHES "cpu_linear ${VERSION} by ${MODE}")
  message(FATAL_ERROR "the host did not get cpu_linear ${VERSION}:\n${last_output}")
endif()
run_checked("building the host (${MODE})" ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target host -j ${JOBS})
run_checked("running the host (${MODE})" "${WORK_DIR}/build/host")
if(NOT last_output MATCHES "consumer ok")
  message(FATAL_ERROR "the host printed:\n${last_output}")
endif()
message(STATUS "${MODE}: ${last_output}")

if(BESIDE_GGML)
  run_checked("building the host beside its ggml" ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target host_ggml
              -j ${JOBS})
  run_checked("running the host beside its ggml" "${WORK_DIR}/build/host_ggml")
  if(NOT last_output MATCHES "beside ggml ok")
    message(FATAL_ERROR "host_ggml printed:\n${last_output}")
  endif()
  message(STATUS "${last_output}")
  # Nothing of cpu_linear's ggml is exported: its library's dynamic symbols
  # are its two functions.
  file(GLOB_RECURSE libraries "${WORK_DIR}/build/cpu_linear/libcpu_linear.so.*.*.*")
  list(LENGTH libraries n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one libcpu_linear.so.X.Y.Z in the host's build, found: ${libraries}")
  endif()
  run_checked("listing the exports" "${NM}" -D --defined-only "${libraries}")
  string(REGEX MATCHALL "[^\n]* [TtDdBbRrVWiu] [^\n]*" symbols "${last_output}")
  foreach(line ${symbols})
    if(NOT line MATCHES " (cpu_linear|cpu_linear_supported|CPU_LINEAR_[0-9_.]+)$")
      message(FATAL_ERROR "libcpu_linear.so exports more than its two functions: ${line}")
    endif()
  endforeach()
endif()
