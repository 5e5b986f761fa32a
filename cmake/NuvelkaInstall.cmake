# Install rules, the pkg-config file, the CMake package and the Debian
# package of the library, its header, the host program, its man page and the
# example systemd unit.
include(CMakePackageConfigHelpers)

set(NUVELKA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BelmuntaNuvelka)

install(TARGETS belmunta-nuvelka EXPORT BelmuntaNuvelkaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS nuvelka-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
configure_file(${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve.1.in ${PROJECT_BINARY_DIR}/nuvelka-serve.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nuvelka-serve.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve@.service
        DESTINATION ${NUVELKA_SYSTEMD_UNITDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nuvelka-serve.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)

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

# ---- cpack -G DEB: one package with everything above.
set(CPACK_PACKAGE_NAME belmunta-nuvelka)
set(CPACK_PACKAGE_VENDOR "Belmunta")
set(CPACK_PACKAGE_CONTACT "libbelmunta-nuvelka developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A shared library and its host program nuvelka-serve that serve one file on a WebDAV server\n as an iSCSI disk on 127.0.0.1, with a write-back chunk cache.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
