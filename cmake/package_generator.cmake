# Read by CPack for each generator it runs (CPACK_PROJECT_CONFIG_FILE of
# cmake/package.cmake): the .deb installs into /usr; the source archive
# keeps the tree at its top.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
