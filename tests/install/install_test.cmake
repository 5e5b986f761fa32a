# Installs the build into a fresh prefix and uses it as a consumer would:
# the files in their places, a C host built with pkg-config and one with
# find_package, both run against a mock target, the host program's
# --version and the man page.
#   cmake -DBUILD=... -DSRC=... -DWORK=... -DCC=... -DGEN=... -P install_test.cmake
cmake_minimum_required(VERSION 3.21)
include(GNUInstallDirs)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(P ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${P})

set(LIB ${P}/${CMAKE_INSTALL_LIBDIR})
set(MAN ${P}/share/man/man1/nuvelka-serve.1.gz)
set(UNIT ${P}/lib/systemd/system/nuvelka-serve@.service)
foreach(f ${LIB}/libbelmunta-nuvelka.so.${VERSION} ${LIB}/libbelmunta-nuvelka.so.1 ${LIB}/libbelmunta-nuvelka.so
          ${P}/include/nuvelka.h ${P}/include/nuvelka_version.h ${LIB}/pkgconfig/belmunta-nuvelka.pc
          ${LIB}/cmake/BelmuntaNuvelka/BelmuntaNuvelkaConfig.cmake
          ${LIB}/cmake/BelmuntaNuvelka/BelmuntaNuvelkaConfigVersion.cmake
          ${P}/bin/nuvelka-serve ${MAN} ${UNIT}
          ${P}/share/doc/nuvelka-serve/examples/nuvelka-serve.conf.example
          ${P}/share/doc/nuvelka-serve/examples/nuvelka-serve.options.example
          ${P}/share/doc/libbelmunta-nuvelka1/copyright ${P}/share/doc/libbelmunta-nuvelka1/changelog.gz
          ${P}/share/doc/libbelmunta-nuvelka-dev/copyright ${P}/share/doc/nuvelka-serve/copyright)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The unit runs the program where it was installed, by its absolute path.
file(STRINGS ${UNIT} exec REGEX "^ExecStart=")
if(NOT exec MATCHES "^ExecStart=${P}/bin/nuvelka-serve ")
  message(FATAL_ERROR "the installed unit says: ${exec}")
endif()
file(READ_SYMLINK ${LIB}/libbelmunta-nuvelka.so.1 soname_target)
file(READ_SYMLINK ${LIB}/libbelmunta-nuvelka.so link_target)
if(NOT soname_target STREQUAL "libbelmunta-nuvelka.so.${VERSION}" OR NOT link_target STREQUAL "libbelmunta-nuvelka.so.1")
  message(FATAL_ERROR "soname links: .so.1 -> ${soname_target}, .so -> ${link_target}")
endif()

# The host program finds the library next to it.
run(${P}/bin/nuvelka-serve --version)
if(NOT OUT MATCHES "^nuvelka-serve ${VERSION} \\(libbelmunta-nuvelka ${VERSION}\\)")
  message(FATAL_ERROR "nuvelka-serve --version said: ${OUT}")
endif()

# The man page (compressed) renders without a warning.
find_program(GROFF groff)
if(GROFF)
  run(gzip -dc ${MAN})
  file(WRITE ${WORK}/nuvelka-serve.1 "${OUT}")
  run(${GROFF} -man -Tutf8 -ww -z ${WORK}/nuvelka-serve.1)
endif()

# pkg-config.
set(ENV{PKG_CONFIG_PATH} ${LIB}/pkgconfig)
run(pkg-config --cflags --libs belmunta-nuvelka)
string(STRIP "${OUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Werror -o ${WORK}/consumer-pc ${SRC}/consumer.c ${flags})
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LIB} ${WORK}/consumer-pc ${WORK}/pc.img)
if(NOT OUT MATCHES "^consumer ok: ${VERSION} iqn\\.")
  message(FATAL_ERROR "pkg-config consumer said: ${OUT}")
endif()

# find_package: the imported target carries the include path and the library.
run(${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/cm -G ${GEN} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${P})
run(${CMAKE_COMMAND} --build ${WORK}/cm)
run(${WORK}/cm/consumer ${WORK}/cm.img)
if(NOT OUT MATCHES "^consumer ok: ${VERSION} iqn\\.")
  message(FATAL_ERROR "find_package consumer said: ${OUT}")
endif()
file(REMOVE_RECURSE ${WORK})
