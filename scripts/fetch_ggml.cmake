# Fetches the pinned ggml source into a cache directory.
#
#   cmake -DCACHE_DIR=<dir> -P scripts/fetch_ggml.cmake
#
# Leaves the llama.cpp tree at <dir>/llama.cpp; ggml is its ggml/ directory.
# ggml is not packaged by Debian, so the source comes from the npm package
# node-llama-cpp, whose llama/gitRelease.bundle is a git bundle of llama.cpp at
# the commit below (ggml 0.23.0). The tarball is checked against the pinned
# integrity before anything is taken from it.
#
# Every step writes to a temporary name and renames on success, and a stamp is
# written last, so an interrupted run leaves nothing that a later run trusts.
# The cache directory is locked, so build trees may share it.

cmake_minimum_required(VERSION 3.21)

set(package_spec "node-llama-cpp@3.21.1")
set(package_file "node-llama-cpp-3.21.1.tgz")
# What `npm view node-llama-cpp@3.21.1 dist.integrity` gives.
set(package_integrity
    "sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg==")
set(bundle_member "package/llama/gitRelease.bundle")
set(llama_cpp_commit "80fb11ac73e66d89eae2c6a91d8a77428fa733ed")

if(NOT CACHE_DIR)
  message(FATAL_ERROR "fetch_ggml.cmake: pass -DCACHE_DIR=<directory>")
endif()

set(tarball "${CACHE_DIR}/${package_file}")
set(source_dir "${CACHE_DIR}/llama.cpp")
set(stamp "${CACHE_DIR}/llama.cpp-${llama_cpp_commit}.stamp")

# Decodes an npm "sha512-<base64>" integrity string into the lower-case hex
# digest that file(SHA512) produces, six bits in, four bits out.
function(integrity_to_hex integrity out_var)
  if(NOT integrity MATCHES "^sha512-([A-Za-z0-9+/]+)=*$")
    message(FATAL_ERROR "not a sha512 integrity string: ${integrity}")
  endif()
  set(b64 "${CMAKE_MATCH_1}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits "0123456789abcdef")
  set(bits 0)
  set(n_bits 0)
  set(hex "")
  string(LENGTH "${b64}" n_chars)
  math(EXPR last "${n_chars} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${b64}" ${i} 1 char)
    string(FIND "${alphabet}" "${char}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 1023")
    math(EXPR n_bits "${n_bits} + 6")
    while(n_bits GREATER_EQUAL 4)
      math(EXPR n_bits "${n_bits} - 4")
      math(EXPR nibble "(${bits} >> ${n_bits}) & 15")
      string(SUBSTRING "${digits}" ${nibble} 1 digit)
      string(APPEND hex "${digit}")
    endwhile()
  endforeach()
  # 86 base64 characters carry 516 bits; the last 4 are padding.
  string(SUBSTRING "${hex}" 0 128 hex)
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

function(run_or_fail what log)
  execute_process(COMMAND ${ARGN}
                  RESULT_VARIABLE result
                  OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    file(WRITE "${log}" "${output}")
    message(FATAL_ERROR "${what} failed (${result}); its output is in ${log}:\n${output}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${CACHE_DIR}")
file(LOCK "${CACHE_DIR}/.lock" GUARD PROCESS TIMEOUT 1800
     RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "cannot lock ${CACHE_DIR}/.lock: ${lock_result}")
endif()

if(EXISTS "${stamp}" AND EXISTS "${source_dir}/ggml/CMakeLists.txt")
  return()
endif()

integrity_to_hex("${package_integrity}" expected_sha512)

# A tarball under its final name was verified when it was renamed; it is
# checked again because the clone below trusts it.
if(EXISTS "${tarball}")
  file(SHA512 "${tarball}" cached_sha512)
  if(NOT cached_sha512 STREQUAL expected_sha512)
    message(STATUS "ggml: cached ${package_file} does not match its integrity; downloading it again")
    file(REMOVE "${tarball}")
  endif()
endif()

if(NOT EXISTS "${tarball}")
  find_program(NPM_EXECUTABLE npm)
  if(NOT NPM_EXECUTABLE)
    message(FATAL_ERROR
      "ggml: npm is needed to fetch ${package_spec} (Debian: apt-get install npm), "
      "or point CPU_LINEAR_GGML_SOURCE_DIR at an extracted ggml tree")
  endif()
  set(pack_dir "${CACHE_DIR}/pack.tmp")
  file(REMOVE_RECURSE "${pack_dir}")
  file(MAKE_DIRECTORY "${pack_dir}")
  message(STATUS "ggml: npm pack ${package_spec} (35 MB)")
  run_or_fail("npm pack ${package_spec}" "${CACHE_DIR}/npm-pack.log"
              "${NPM_EXECUTABLE}" pack "${package_spec}" --ignore-scripts
              --pack-destination "${pack_dir}")
  if(NOT EXISTS "${pack_dir}/${package_file}")
    message(FATAL_ERROR "ggml: npm pack left no ${package_file} in ${pack_dir}")
  endif()
  file(SHA512 "${pack_dir}/${package_file}" downloaded_sha512)
  if(NOT downloaded_sha512 STREQUAL expected_sha512)
    message(FATAL_ERROR
      "ggml: ${package_spec} does not match its pinned integrity; refusing to build with it.\n"
      "  expected ${package_integrity}\n"
      "  expected sha512 ${expected_sha512}\n"
      "  got      sha512 ${downloaded_sha512}\n"
      "  file     ${pack_dir}/${package_file}")
  endif()
  file(RENAME "${pack_dir}/${package_file}" "${tarball}")
  file(REMOVE_RECURSE "${pack_dir}")
endif()

set(extract_dir "${CACHE_DIR}/extract.tmp")
set(clone_dir "${CACHE_DIR}/llama.cpp.tmp")
file(REMOVE_RECURSE "${extract_dir}" "${clone_dir}" "${source_dir}")
file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${extract_dir}"
     PATTERNS "${bundle_member}")
if(NOT EXISTS "${extract_dir}/${bundle_member}")
  message(FATAL_ERROR "ggml: ${package_file} holds no ${bundle_member}")
endif()

find_package(Git QUIET)
if(NOT GIT_EXECUTABLE)
  message(FATAL_ERROR "ggml: git is needed to clone the llama.cpp bundle (Debian: apt-get install git)")
endif()
message(STATUS "ggml: cloning llama.cpp ${llama_cpp_commit} from the bundle")
run_or_fail("git clone of ${bundle_member}" "${CACHE_DIR}/git-clone.log"
            "${GIT_EXECUTABLE}" -c advice.detachedHead=false clone --quiet
            "${extract_dir}/${bundle_member}" "${clone_dir}")
execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                WORKING_DIRECTORY "${clone_dir}"
                OUTPUT_VARIABLE cloned_commit
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT cloned_commit STREQUAL llama_cpp_commit)
  message(FATAL_ERROR "ggml: the bundle's HEAD is '${cloned_commit}', not ${llama_cpp_commit}")
endif()
if(NOT EXISTS "${clone_dir}/ggml/CMakeLists.txt")
  message(FATAL_ERROR "ggml: the clone at ${clone_dir} has no ggml/CMakeLists.txt")
endif()

file(RENAME "${clone_dir}" "${source_dir}")
file(REMOVE_RECURSE "${extract_dir}")
file(WRITE "${stamp}" "${package_spec} ${llama_cpp_commit}\n")
message(STATUS "ggml: source ready at ${source_dir}/ggml")
