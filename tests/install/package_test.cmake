# cpack -G DEB from the build: three packages. libbelmunta-nuvelka1 holds the
# library and its soname link in the multiarch directory, its shlibs file
# and the ldconfig trigger, and depends on libcurl; libbelmunta-nuvelka-dev
# the header, the .so link, the pkg-config file and the CMake package;
# nuvelka-serve the program, its compressed man page and the unit. Each has
# its copyright and changelog, and the program from the packages runs.
# With LINTIAN set, lintian checks them too: no E: line.
#   cmake -DBUILD=... -DWORK=... -DVERSION=... [-DLINTIAN=...] -P package_test.cmake
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  set(ERR "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(CPACK ${CMAKE_COMMAND} DIRECTORY)
run(${CPACK}/cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK})
file(GLOB debs ${WORK}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "expected three .deb in ${WORK}, found: ${debs}")
endif()

set(lib_files "/usr/lib/[^ /]+-linux-gnu[^ /]*/libbelmunta-nuvelka.so.${VERSION}"
              "/usr/lib/[^ /]+-linux-gnu[^ /]*/libbelmunta-nuvelka.so.1 *\n? *-> "
              "/usr/share/doc/libbelmunta-nuvelka1/copyright" "/usr/share/doc/libbelmunta-nuvelka1/changelog.gz")
set(dev_files "/usr/include/nuvelka.h" "/usr/include/nuvelka_version.h"
              "/usr/lib/[^ /]+-linux-gnu[^ /]*/libbelmunta-nuvelka.so -> libbelmunta-nuvelka.so.1"
              "/pkgconfig/belmunta-nuvelka.pc" "/cmake/BelmuntaNuvelka/BelmuntaNuvelkaConfig.cmake"
              "/usr/share/doc/libbelmunta-nuvelka-dev/copyright" "/usr/share/doc/libbelmunta-nuvelka-dev/changelog.gz")
set(serve_files "/usr/bin/nuvelka-serve" "/usr/share/man/man1/nuvelka-serve.1.gz"
                "/lib/systemd/system/nuvelka-serve@.service" "/usr/share/doc/nuvelka-serve/copyright"
                "/usr/share/doc/nuvelka-serve/changelog.gz"
                "/usr/share/doc/nuvelka-serve/examples/nuvelka-serve.options.example")
# Package, what its Depends must name, what must be in it, and what must not.
set(packages "libbelmunta-nuvelka1|libcurl|lib_files|/usr/bin/|\\.h\n|\\.so ->"
             "libbelmunta-nuvelka-dev|libbelmunta-nuvelka1 \\(= ${VERSION}\\)|dev_files|/usr/bin/|\\.so\\.${VERSION}"
             "nuvelka-serve|libbelmunta-nuvelka1 \\(>= ${VERSION}\\)|serve_files|\\.h\n|/libbelmunta-nuvelka\\.so")
foreach(p IN LISTS packages)
  string(REPLACE "|" ";" p "${p}")
  list(GET p 0 name)
  list(GET p 1 depends)
  list(GET p 2 files)
  list(GET p 3 not1)
  list(GET p 4 not2)
  set(deb ${WORK}/${name}_${VERSION}_)
  file(GLOB deb ${deb}*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${name} in: ${debs}")
  endif()
  run(dpkg-deb -f ${deb} Package Version Depends Maintainer)
  if(NOT OUT MATCHES "Package: ${name}\n" OR NOT OUT MATCHES "Version: ${VERSION}\n" OR NOT OUT MATCHES "${depends}"
     OR NOT OUT MATCHES "Maintainer: [^\n]*<[^ ]+@[^ ]+>")
    message(FATAL_ERROR "control fields of ${name}: ${OUT}")
  endif()
  run(dpkg-deb -c ${deb})
  if(OUT MATCHES "/usr/lib/libbelmunta-nuvelka")
    message(FATAL_ERROR "${name} has the library in /usr/lib, not in the multiarch directory: this build "
                        "tree keeps CMAKE_INSTALL_LIBDIR=lib from an older configure. Configure it again with "
                        "-U CMAKE_INSTALL_LIBDIR (or in a new build directory).\n${OUT}")
  endif()
  foreach(want IN LISTS ${files})
    if(NOT OUT MATCHES "${want}")
      message(FATAL_ERROR "not in ${name}: ${want}\n${OUT}")
    endif()
  endforeach()
  foreach(unwanted ${not1} ${not2})
    if(OUT MATCHES "${unwanted}")
      message(FATAL_ERROR "${name} holds what belongs elsewhere (${unwanted}):\n${OUT}")
    endif()
  endforeach()
  run(dpkg-deb -x ${deb} ${WORK}/root)
endforeach()

# The library's package: shlibs, and ldconfig by trigger, not by a script.
file(GLOB lib_deb ${WORK}/libbelmunta-nuvelka1_*.deb)
run(dpkg-deb -I ${lib_deb} shlibs)
if(NOT OUT MATCHES "libbelmunta-nuvelka 1 libbelmunta-nuvelka1")
  message(FATAL_ERROR "shlibs: ${OUT}")
endif()
run(dpkg-deb -I ${lib_deb} triggers)
if(NOT OUT MATCHES "activate-noawait ldconfig")
  message(FATAL_ERROR "triggers: ${OUT}")
endif()
run(dpkg-deb -I ${lib_deb})
if(OUT MATCHES "postinst|postrm")
  message(FATAL_ERROR "maintainer scripts in ${lib_deb}:\n${OUT}")
endif()

# The unit of the package runs the packaged program.
file(STRINGS ${WORK}/root/usr/lib/systemd/system/nuvelka-serve@.service exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=/usr/bin/nuvelka-serve ")
  message(FATAL_ERROR "the packaged unit says: ${exec}")
endif()

# The program from the packages runs with the library from the packages.
file(GLOB libdir ${WORK}/root/usr/lib/*-linux-gnu*)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/root/usr/bin/nuvelka-serve --version)
if(NOT OUT MATCHES "^nuvelka-serve ${VERSION} \\(libbelmunta-nuvelka ${VERSION}\\)")
  message(FATAL_ERROR "nuvelka-serve --version from the package said: ${OUT}")
endif()

if(LINTIAN)
  # Exit 1 on an error tag (E:); warnings are printed, not failed on.
  execute_process(COMMAND ${LINTIAN} --tag-display-limit 0 ${debs} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  message(STATUS "lintian (${rc}):\n${out}")
  if(out MATCHES "(^|\n)E: " OR NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian found errors (${rc}):\n${out}\n${err}")
  endif()
else()
  message(STATUS "lintian is not installed: the packages were not checked by it")
endif()
file(REMOVE_RECURSE ${WORK})
