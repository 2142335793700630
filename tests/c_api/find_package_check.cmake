# Installs the build tree into a prefix of its own and builds the project in
# SOURCE_DIR against it with find_package(evikworks CONFIG) alone, then runs
# what it built. The package must also refuse a newer major version than it
# has, and say so clearly when talloc cannot be found.
# Variables: BUILD_DIR, PREFIX, GENERATOR, C_COMPILER, SOURCE_DIR, WORK_DIR,
# VERSION, SANITIZE_FLAGS (may be empty).
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# configure(dir want result output [ENV...]): configures the consumer project.
function(configure dir want result_var output_var)
	execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN}
			${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${dir} -G ${GENERATOR}
			-DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
			-DWANT=${want} "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
			"-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}"
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	set(${result_var} ${rc} PARENT_SCOPE)
	set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

string(REGEX MATCH "^[0-9]+" major ${VERSION})
configure(same ${VERSION} rc out)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "find_package(evikworks ${VERSION}) fails:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/same
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "the consumer does not build against ${PREFIX}:\n${out}${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/same/consumer
	RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "library ${VERSION}\n")
	message(FATAL_ERROR "the consumer failed (${rc}): ${out}${err}")
endif()

math(EXPR next "${major} + 1")
configure(next ${next}.0 rc out)
if(rc EQUAL 0 OR NOT out MATCHES "${VERSION}")
	message(FATAL_ERROR "find_package(evikworks ${next}.0) accepts ${VERSION}:\n${out}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/no-pc)
configure(no-talloc ${VERSION} rc out PKG_CONFIG_LIBDIR=${WORK_DIR}/no-pc PKG_CONFIG_PATH=)
if(rc EQUAL 0 OR NOT out MATCHES "evikworks needs talloc")
	message(FATAL_ERROR "without talloc the package does not say why:\n${out}")
endif()
