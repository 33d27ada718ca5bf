# Installation: the headers, the shared libraries with their SONAMEs
# (libcpu_linear.so -> libcpu_linear.so.0.1 -> libcpu_linear.so.0.1.0, the
# same for the encoders), a CMake package (find_package(cpu_linear) gives
# cpu_linear::cpu_linear and cpu_linear::encoders, the component
# "encoders"), pkg-config files, the licenses (the library's and ggml's, in
# share/doc/cpu_linear) and the Python package, where CPU_LINEAR_PYTHON
# imports from.
#
# ggml is linked into both libraries with its symbols hidden: no ggml file is
# installed and consumers need none, only its license text.  Included by the
# top-level CMakeLists once the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CPU_LINEAR_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/cpu_linear" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(CPU_LINEAR_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Where the pkg-config files go, relative to the prefix")
# Empty: where CPU_LINEAR_PYTHON imports from, asked of it at install time.
set(CPU_LINEAR_PYTHON_INSTALL_DIR "" CACHE STRING
    "Where the Python package goes, relative to the prefix (empty: ask CPU_LINEAR_PYTHON at install time)")
if(EXISTS "${CPU_LINEAR_PYTHON}" OR CPU_LINEAR_PYTHON_INSTALL_DIR)
  set(_cpu_linear_install_python ON)
else()
  set(_cpu_linear_install_python OFF)
endif()
option(CPU_LINEAR_INSTALL_PYTHON "Install the Python package" ${_cpu_linear_install_python})

set(_cpu_linear_installed cpu_linear)
if(TARGET cpu_linear_encoders)
  list(APPEND _cpu_linear_installed cpu_linear_encoders)
endif()

install(TARGETS ${_cpu_linear_installed} EXPORT cpu_linear_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/cpu_linear.h ${CPU_LINEAR_GENERATED_INCLUDE_DIR}/cpu_linear_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The library's license, and ggml's, whose code both libraries contain.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CPU_LINEAR_GGML_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME LICENSE.ggml)
if(TARGET cpu_linear_encoders)
  install(FILES ${PROJECT_SOURCE_DIR}/encoders/include/cpu_linear_encoders.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The CMake package.
install(EXPORT cpu_linear_targets NAMESPACE cpu_linear:: FILE cpu_linear-targets.cmake
        DESTINATION ${CPU_LINEAR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cpu_linear-config.cmake.in
  ${PROJECT_BINARY_DIR}/cpu_linear-config.cmake
  INSTALL_DESTINATION ${CPU_LINEAR_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cpu_linear-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cpu_linear-config.cmake ${PROJECT_BINARY_DIR}/cpu_linear-config-version.cmake
        DESTINATION ${CPU_LINEAR_INSTALL_CMAKEDIR})

# pkg-config files, relocatable: their prefix is found from their own place
# (${pcfiledir}), so `cmake --install --prefix` anywhere gives working files.
if(IS_ABSOLUTE "${CPU_LINEAR_INSTALL_PKGCONFIGDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "cpu_linear: the install directories must be relative to the prefix")
endif()
file(RELATIVE_PATH _cpu_linear_pc_to_prefix "/${CPU_LINEAR_INSTALL_PKGCONFIGDIR}" "/")
string(REGEX REPLACE "/$" "" _cpu_linear_pc_to_prefix "${_cpu_linear_pc_to_prefix}")
set(CPU_LINEAR_PC_PREFIX "\${pcfiledir}/${_cpu_linear_pc_to_prefix}")
foreach(_pc ${_cpu_linear_installed})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${PROJECT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${_pc}.pc DESTINATION ${CPU_LINEAR_INSTALL_PKGCONFIGDIR})
endforeach()

# The Python package, into the directory that CPU_LINEAR_PYTHON imports from
# under the install prefix, both asked at install time (the prefix may be
# given only then); with the place of the installed libraries and the version
# written into it.  `cmake -DCPU_LINEAR_PYTHON=... -P cmake_install.cmake`
# installs it for another interpreter.
if(CPU_LINEAR_INSTALL_PYTHON AND EXISTS ${PROJECT_SOURCE_DIR}/python/cpu_linear/__init__.py)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install_python.cmake.in ${PROJECT_BINARY_DIR}/install_python.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/install_python.cmake COMPONENT python)
endif()

# The release artefacts (cmake --build build --target package): only for the
# top-level project, whose package target this is.
if(PROJECT_IS_TOP_LEVEL)
  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
endif()

# The consumer test installs into a temporary prefix.  This file is included
# before the top level enables testing, so the test directory enables it.
if(CPU_LINEAR_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/install/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
