# Installs the build tree into a prefix of its own, checks that everything a
# user needs is there, then builds and runs a C program with nothing but
# `pkg-config --cflags --libs libeviknetif` against that prefix.
# Variables: BUILD_DIR, PREFIX, C_COMPILER, PKG_CONFIG, SOURCE, WORK_DIR,
# SANITIZE_FLAGS (may be empty).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
	OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(libdir "")
foreach(candidate lib lib64 lib/x86_64-linux-gnu)
	if(EXISTS ${PREFIX}/${candidate}/pkgconfig/libeviknetif.pc)
		set(libdir ${PREFIX}/${candidate})
	endif()
endforeach()
if(libdir STREQUAL "")
	message(FATAL_ERROR "no libeviknetif.pc below ${PREFIX}")
endif()
foreach(path
		${libdir}/pkgconfig/libevikcore.pc
		${libdir}/libevikcore.so
		${libdir}/libeviknetif.so
		${PREFIX}/include/evikworks/core/msgb.h
		${PREFIX}/include/evikworks/netif/kvrtp.h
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
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "the C program failed (${rc}): ${out}${err}")
endif()
