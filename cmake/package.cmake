# Release artefacts, by CPack: `cmake --build build --target package` makes
#   build/packages/libcpu-linear_<version>_amd64.deb  the libraries, headers,
#       CMake and pkg-config files and both licenses, for the prefix /usr
#       (not the Python package: cmake --install or pip give that);
#   build/packages/cpu_linear-<version>.tar.gz  the source archive (what the
#       README's FetchContent example takes), without builds or git;
# each with a .sha256 file beside it (`sha256sum -c` reads it).  Included by
# cmake/install.cmake when this is the top-level project, after the install
# rules.
set(CPACK_PACKAGE_NAME cpu_linear)
set(CPACK_PACKAGE_VENDOR "cpu_linear")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Several linear projections of one float32 activation matrix in one call, on x86-64 CPUs")
set(CPACK_PACKAGE_CONTACT "cpu_linear developers <cpu_linear@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_GENERATOR DEB)
# Settings of one generator (the .deb's prefix, /usr): read by CPack per run.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package_generator.cmake")

# One .deb of the components but the Python package's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)
# Debian's names: no underscores; the libraries' package is libcpu-linear.
set(CPACK_DEBIAN_PACKAGE_NAME libcpu-linear)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/cpu_linear")
find_program(CPU_LINEAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CPU_LINEAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Several linear projections of one float32 activation matrix in one call\n"
    "libcpu_linear.so multiplies one float32 activation matrix by several weight\n"
    "matrices in compact encodings (int8, FP8, FP4, ggml's block types, t128) on\n"
    "a persistent thread pool. libcpu_linear_encoders.so writes the formats.\n"
    "With the headers, CMake and pkg-config files.")

# The source archive: the tree as a clone has it.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "cpu_linear-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/out/" "__pycache__" "\\\\.pyc$"
    "/bindings/rust/target/" "/\\\\.cache/" "/_CPack_Packages/")
# `package` makes the source archive too, after the .deb.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_source.cmake.in ${PROJECT_BINARY_DIR}/package_source.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/package_source.cmake")
include(CPack)
