# The fuzz targets, one source fuzz/<name>.cpp each. fuzz/CMakeLists.txt
# builds them as libFuzzer programs; fuzz/replay.cmake builds the same
# sources with a replay driver as tests of the normal suites.
set(evik_fuzz_targets
	fuzz_kvjit
	fuzz_kvrtp
	fuzz_pcap_capture
	fuzz_pcap_frame
	fuzz_vty_kvjit
	fuzz_evix_output
	fuzz_evix_input)

# What target's source needs, set on the executable exe built from it.
function(evik_fuzz_setup exe target)
	target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
		${PROJECT_SOURCE_DIR}/fuzz)
	if(target MATCHES "^fuzz_pcap_")
		target_link_libraries(${exe} PRIVATE evik_pcap_core)
	endif()
	target_link_libraries(${exe} PRIVATE evik_warnings eviknetif evikcore PkgConfig::TALLOC)
	evik_source_root(${exe} ${PROJECT_SOURCE_DIR}/fuzz)
endfunction()
