# Install rules, the pkg-config file, the CMake package and the Debian
# package of the library, its header, the host program, its man page and the
# example systemd unit.
include(CMakePackageConfigHelpers)

set(NUVELKA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BelmuntaNuvelka)

# Three components, one Debian package each: the library (runtime), what
# builds against it (development) and the program with its man page, unit
# and example (serve).
set(NUVELKA_LIB_PACKAGE libbelmunta-nuvelka${PROJECT_VERSION_MAJOR})
set(NUVELKA_DEV_PACKAGE libbelmunta-nuvelka-dev)
set(NUVELKA_SERVE_PACKAGE nuvelka-serve)
set(NUVELKA_PACKAGE_CONTACT "libbelmunta-nuvelka developers <nuvelka-dev@belmunta.com>" CACHE STRING
    "Maintainer of the Debian packages: a name and an e-mail address")

install(TARGETS belmunta-nuvelka EXPORT BelmuntaNuvelkaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS nuvelka-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT serve)

# The man page: plain in the build tree (man -l build/.../nuvelka-serve.1),
# compressed as Debian wants it when installed.
# FILES names them as the packages install them, under /usr.
set(SYSTEMD_UNIT_PATH /usr/${NUVELKA_SYSTEMD_UNITDIR}/nuvelka-serve@.service)
set(EXAMPLES_PATH /usr/${CMAKE_INSTALL_DATAROOTDIR}/doc/${NUVELKA_SERVE_PACKAGE}/examples/)
configure_file(${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve.1.in ${PROJECT_BINARY_DIR}/nuvelka-serve.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
find_program(NUVELKA_GZIP gzip)
set(NUVELKA_MAN_PAGE ${PROJECT_BINARY_DIR}/nuvelka-serve.1)
set(NUVELKA_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
if(NUVELKA_GZIP)
  # -n: no name or time stamp in the archive, so that builds are reproducible.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/nuvelka-serve.1.gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                     COMMAND ${NUVELKA_GZIP} -9nc ${NUVELKA_MAN_PAGE} > ${PROJECT_BINARY_DIR}/nuvelka-serve.1.gz
                     COMMAND ${NUVELKA_GZIP} -9nc ${NUVELKA_CHANGELOG} > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                     DEPENDS ${NUVELKA_MAN_PAGE} ${NUVELKA_CHANGELOG} VERBATIM)
  add_custom_target(nuvelka-docs ALL DEPENDS ${PROJECT_BINARY_DIR}/nuvelka-serve.1.gz
                                             ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  set(NUVELKA_MAN_PAGE ${PROJECT_BINARY_DIR}/nuvelka-serve.1.gz)
  set(NUVELKA_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
endif()
install(FILES ${NUVELKA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT serve)

# The unit names the program by its absolute path, known only when it is
# installed (cmake --install --prefix, or the package's /usr).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve@.service.in\" unit)
  string(REPLACE \"@NUVELKA_SERVE_BIN@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/nuvelka-serve\" unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/packaging/install/nuvelka-serve@.service\" \"\${unit}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/install/nuvelka-serve@.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${NUVELKA_SYSTEMD_UNITDIR}\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
  COMPONENT serve)
# The same for the tests, as installed under /usr.
set(NUVELKA_SERVE_BIN /usr/bin/nuvelka-serve)
configure_file(${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve@.service.in
               ${PROJECT_BINARY_DIR}/packaging/nuvelka-serve@.service @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve.conf.example
              ${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve.options.example
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NUVELKA_SERVE_PACKAGE}/examples COMPONENT serve)

# Each package's own copyright and changelog.
foreach(comp_pkg runtime:${NUVELKA_LIB_PACKAGE} development:${NUVELKA_DEV_PACKAGE} serve:${NUVELKA_SERVE_PACKAGE})
  string(REPLACE ":" ";" comp_pkg "${comp_pkg}")
  list(GET comp_pkg 0 comp)
  list(GET comp_pkg 1 pkg)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${NUVELKA_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()

# pkg-config: paths relative to the .pc file itself, so that the prefix given
# to cmake --install (or cpack's) holds whatever the configured one was.
file(RELATIVE_PATH NUVELKA_PC_PREFIX_FROM_PCDIR /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" NUVELKA_PC_PREFIX_FROM_PCDIR "${NUVELKA_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/belmunta-nuvelka.pc.in
               ${PROJECT_BINARY_DIR}/belmunta-nuvelka.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/belmunta-nuvelka.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# find_package(BelmuntaNuvelka) gives BelmuntaNuvelka::belmunta-nuvelka.
install(EXPORT BelmuntaNuvelkaTargets NAMESPACE BelmuntaNuvelka::
        DESTINATION ${NUVELKA_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BelmuntaNuvelkaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/BelmuntaNuvelkaConfig.cmake
                              INSTALL_DESTINATION ${NUVELKA_CMAKE_DIR})
# Same major version: the symbol version NUVELKA_1.0 and soname 1 hold.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BelmuntaNuvelkaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BelmuntaNuvelkaConfig.cmake
              ${PROJECT_BINARY_DIR}/BelmuntaNuvelkaConfigVersion.cmake
        DESTINATION ${NUVELKA_CMAKE_DIR} COMPONENT development)

# ---- cpack -G DEB: libbelmunta-nuvelka1, libbelmunta-nuvelka-dev and
# nuvelka-serve, each from its component.
set(CPACK_PACKAGE_NAME libbelmunta-nuvelka)
set(CPACK_PACKAGE_VENDOR "Belmunta")
set(CPACK_PACKAGE_CONTACT "${NUVELKA_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NUVELKA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development serve)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NUVELKA_LIB_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The shared library libbelmunta-nuvelka, with a plain C interface: it serves
one file on a WebDAV server as an iSCSI disk on 127.0.0.1, through a
write-back cache of 2 MiB chunks. The transport over libcurl is built in.")
# The shlibs file; only the library's package holds a shared object.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs through dpkg's trigger, not from a maintainer script.
# (dpkg-deb takes the control file by its name: "triggers".)
configure_file(${PROJECT_SOURCE_DIR}/packaging/libbelmunta-nuvelka1.triggers
               ${PROJECT_BINARY_DIR}/packaging/runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/runtime/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-ldconfig-trigger.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${NUVELKA_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${NUVELKA_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "What a program needs to build against libbelmunta-nuvelka: the header
nuvelka.h, the .so link, the pkg-config file belmunta-nuvelka.pc and the
CMake package BelmuntaNuvelka.")

set(CPACK_DEBIAN_SERVE_PACKAGE_NAME ${NUVELKA_SERVE_PACKAGE})
set(CPACK_DEBIAN_SERVE_PACKAGE_SECTION net)
# dpkg-shlibdeps finds libc and libstdc++; the library of the other package it cannot know.
# Where dpkg-shlibdeps finds the library that nuvelka-serve links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_SERVE_PACKAGE_DEPENDS "${NUVELKA_LIB_PACKAGE} (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_SERVE_DESCRIPTION
    "The program nuvelka-serve serves one file on a WebDAV server as an iSCSI
disk on 127.0.0.1 until it is stopped, then writes every dirty chunk back.
With its man page and a systemd unit template for one instance per disk.")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
