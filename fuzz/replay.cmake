# Every fuzz target, built with the replay driver instead of the fuzzer, runs
# its seed corpus (regression inputs included) as a test of the suites.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)

foreach(target ${evik_fuzz_targets})
	if(target MATCHES "^fuzz_pcap_" AND NOT TARGET evik_pcap_core)
		continue()
	endif()
	add_executable(${target}_replay ${PROJECT_SOURCE_DIR}/fuzz/${target}.cpp
		${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
	evik_fuzz_setup(${target}_replay ${target})
	add_test(NAME ${target}_corpus
		COMMAND ${target}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${target})
	set_tests_properties(${target}_corpus PROPERTIES ENVIRONMENT
		"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
