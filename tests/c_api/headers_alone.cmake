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
		execute_process(COMMAND ${COMPILER} ${flags} ${unit}
			RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
		if(NOT rc EQUAL 0)
			string(APPEND failures "--- ${header}\n${out}${err}")
		endif()
		math(EXPR count "${count} + 1")
	endforeach()
endforeach()
if(count LESS 10)
	message(FATAL_ERROR "only ${count} public headers found in ${INCLUDE_DIRS}")
endif()

execute_process(COMMAND ${COMPILER} ${flags} ${MACRO_USE}
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
	string(APPEND failures "--- ${MACRO_USE}\n${out}${err}")
endif()

# Without the POSIX level a strict C mode lacks clockid_t and struct timespec:
# the headers that need them must say so rather than fail on a missing type.
if(LANG STREQUAL "c")
	set(unit ${WORK_DIR}/without_posix.c)
	file(WRITE ${unit} "#include <evikworks/core/clock.h>\n")
	execute_process(COMMAND ${COMPILER} ${flags} ${unit}
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(rc EQUAL 0 OR NOT err MATCHES "define _POSIX_C_SOURCE 200809L")
		string(APPEND failures "--- clock.h without _POSIX_C_SOURCE\n${out}${err}")
	endif()
endif()

if(NOT failures STREQUAL "")
	message(FATAL_ERROR "${COMPILER} -std=${STD}:\n${failures}")
endif()
message(STATUS "${count} headers compile alone with ${COMPILER} -std=${STD}")
