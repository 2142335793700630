# Installs the build tree into a prefix of its own, checks that everything a
# user needs is there, then builds and runs a C program with nothing but
# `pkg-config --cflags --libs libeviknetif` against that prefix.
# Variables: BUILD_DIR, PREFIX, C_COMPILER, PKG_CONFIG, SOURCE, WORK_DIR,
# VERSION, SANITIZE_FLAGS (may be empty).
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)

foreach(path
		${libdir}/pkgconfig/libevikcore.pc
		${libdir}/libevikcore.so
		${libdir}/libeviknetif.so
		${PREFIX}/include/evikworks/core/msgb.h
		${PREFIX}/include/evikworks/netif/kvrtp.h
		${PREFIX}/include/evikworks/version.h
		${libdir}/cmake/evikworks/evikworksConfig.cmake
		${libdir}/cmake/evikworks/evikworksConfigVersion.cmake
		${PREFIX}/bin/evik-rtp
		${PREFIX}/bin/evik-pcap-test
		${PREFIX}/bin/evix_output_test
		${PREFIX}/bin/evix_test)
	if(NOT EXISTS ${path})
		message(FATAL_ERROR "not installed: ${path}")
	endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs libeviknetif
	OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "pkg-config refuses libeviknetif: ${rc}")
endif()
if(NOT flags MATCHES "-I${PREFIX}/include" OR NOT flags MATCHES "-L${libdir}")
	message(FATAL_ERROR "pkg-config points elsewhere than ${PREFIX}: ${flags}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --modversion libevikcore libeviknetif
	OUTPUT_VARIABLE versions OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT versions STREQUAL "${VERSION}\n${VERSION}")
	message(FATAL_ERROR "pkg-config gives versions ${versions}, the project ${VERSION}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")

file(MAKE_DIRECTORY ${WORK_DIR})
set(program ${WORK_DIR}/installed_program)
execute_process(COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize} ${SOURCE}
		-o ${program} ${flags} -Wl,-rpath,${libdir}
	RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "the C program does not build against ${PREFIX}:\n${err}")
endif()
execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "version ${VERSION}\n")
	message(FATAL_ERROR "the C program failed (${rc}): ${out}${err}")
endif()
