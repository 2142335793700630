# Compiles every public header on its own, and MACRO_USE (which expands the
# headers' macros and inline functions), with one compiler in one language
# standard, syntax only. The headers are found at run time, so a new one is
# checked without being listed anywhere.
# Variables: COMPILER, LANG (c or c++), STD, INCLUDE_DIRS (|-separated),
# MACRO_USE, WORK_DIR.
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
set(flags -x ${LANG} -std=${STD} -Wall -Wextra -Wpedantic -Werror -fsyntax-only)
if(LANG STREQUAL "c++")
	list(APPEND flags -Wold-style-cast)
	set(prologue "")
else()
	set(prologue "#define _POSIX_C_SOURCE 200809L\n")
endif()
foreach(dir IN LISTS include_dirs)
	list(APPEND flags -I${dir})
endforeach()

# compile(unit label expect_error): compiles unit and notes label among the
# failures unless it compiles (expect_error empty) or fails with an error
# matching expect_error.
function(compile unit label expect_error)
	execute_process(COMMAND ${COMPILER} ${flags} ${unit}
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(expect_error STREQUAL "" AND rc EQUAL 0)
		return()
	endif()
	if(NOT expect_error STREQUAL "" AND NOT rc EQUAL 0 AND err MATCHES "${expect_error}")
		return()
	endif()
	set(failures "${failures}--- ${label}\n${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")
set(count 0)
foreach(dir IN LISTS include_dirs)
	file(GLOB_RECURSE headers RELATIVE ${dir} ${dir}/evikworks/*.h)
	foreach(header IN LISTS headers)
		string(MAKE_C_IDENTIFIER ${header} name)
		set(unit ${WORK_DIR}/${name}.c)
		# A declaration of its own: a header that declares nothing must not
		# leave an empty translation unit, which pedantic C refuses.
		file(WRITE ${unit} "${prologue}#include <${header}>\ntypedef int evik_header_alone_t;\n")
		compile(${unit} ${header} "")
		math(EXPR count "${count} + 1")
	endforeach()
endforeach()
if(count LESS 10)
	message(FATAL_ERROR "only ${count} public headers found in ${INCLUDE_DIRS}")
endif()

compile(${MACRO_USE} ${MACRO_USE} "")

# Without the POSIX level a strict C mode lacks clockid_t and struct timespec:
# the headers that need them must say so rather than fail on a missing type.
if(LANG STREQUAL "c")
	set(unit ${WORK_DIR}/without_posix.c)
	file(WRITE ${unit} "#include <evikworks/core/clock.h>\n")
	compile(${unit} "clock.h without _POSIX_C_SOURCE" "define _POSIX_C_SOURCE 200809L")
endif()

if(NOT failures STREQUAL "")
	message(FATAL_ERROR "${COMPILER} -std=${STD}:\n${failures}")
endif()
message(STATUS "${count} headers compile alone with ${COMPILER} -std=${STD}")
