# cpack -G DEB from the build: the package holds the library with its
# soname links, the header, the pkg-config file, the CMake package, the host
# program, the man page and the unit, depends on libcurl, and the host
# program it carries runs.
#   cmake -DBUILD=... -DWORK=... -DVERSION=... -P package_test.cmake
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(CPACK ${CMAKE_COMMAND} DIRECTORY)
run(${CPACK}/cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK})
file(GLOB debs ${WORK}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK}, found: ${debs}")
endif()

run(dpkg-deb -f ${debs} Package Version Depends)
if(NOT OUT MATCHES "Package: belmunta-nuvelka" OR NOT OUT MATCHES "Version: ${VERSION}" OR NOT OUT MATCHES "libcurl")
  message(FATAL_ERROR "control fields: ${OUT}")
endif()
run(dpkg-deb -c ${debs})
foreach(want "/usr/lib/([^ ]*/)?libbelmunta-nuvelka.so.${VERSION}" "/usr/lib/([^ ]*/)?libbelmunta-nuvelka.so.1 *\n? *-> "
             "/usr/include/nuvelka.h" "/usr/include/nuvelka_version.h" "/pkgconfig/belmunta-nuvelka.pc"
             "/cmake/BelmuntaNuvelka/BelmuntaNuvelkaConfig.cmake" "/usr/bin/nuvelka-serve"
             "/usr/share/man/man1/nuvelka-serve.1" "/lib/systemd/system/nuvelka-serve@.service")
  if(NOT OUT MATCHES "${want}")
    message(FATAL_ERROR "not in the package: ${want}\n${OUT}")
  endif()
endforeach()

run(dpkg-deb -x ${debs} ${WORK}/root)
run(${WORK}/root/usr/bin/nuvelka-serve --version)
if(NOT OUT MATCHES "^nuvelka-serve ${VERSION} ")
  message(FATAL_ERROR "nuvelka-serve --version from the package said: ${OUT}")
endif()
file(REMOVE_RECURSE ${WORK})
