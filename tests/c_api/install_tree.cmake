# Installs the build tree BUILD_DIR into PREFIX, a prefix of its own, and sets
# libdir to the library folder it chose. Included by the install checks.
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
