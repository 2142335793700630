# The sample jitter-buffer configuration must do better on the demo than the
# defaults it is offered in place of: more quanta played, fewer gaps and
# empty quanta together. Variables: DEMO (the evik-rtp program), CONFIG,
# WORK_DIR.
file(MAKE_DIRECTORY ${WORK_DIR})
# played(result_var [options...]): "played gaps empty" of one demo run.
function(played result_var)
	execute_process(COMMAND ${DEMO} demo --wav ${WORK_DIR}/demo.wav ${ARGN}
		RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
	if(NOT rc EQUAL 0 OR NOT out MATCHES "B played ([0-9]+) of [0-9]+ quanta: ([0-9]+) gaps, ([0-9]+) empty")
		message(FATAL_ERROR "evik-rtp demo ${ARGN} failed (${rc}):\n${out}${err}")
	endif()
	set(${result_var} ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} PARENT_SCOPE)
endfunction()

played(defaults)
played(sample --config ${CONFIG})
list(GET defaults 0 d_played)
list(GET sample 0 s_played)
list(GET defaults 1 d_gaps)
list(GET defaults 2 d_empty)
list(GET sample 1 s_gaps)
list(GET sample 2 s_empty)
math(EXPR d_missing "${d_gaps} + ${d_empty}")
math(EXPR s_missing "${s_gaps} + ${s_empty}")
if(NOT s_played GREATER d_played OR NOT s_missing LESS d_missing)
	message(FATAL_ERROR "${CONFIG} plays ${s_played} quanta with ${s_missing} gaps and empty ones; "
		"the defaults ${d_played} with ${d_missing}")
endif()
