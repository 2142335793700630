/* Running evik-pcap-test from a test: in-process through its entry point
 * (memory streams for its output), or as the real program binary. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "tool.hpp"
#include "tools/pcap_frames.hpp"

namespace pcap_test {

/* Calls the tool's entry point with args (the program name is added). */
inline evik_test::program_result run_tool(std::vector<std::string> args)
{
	args.insert(args.begin(), "evik-pcap-test");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	char *out_buf = nullptr, *err_buf = nullptr;
	size_t out_len = 0, err_len = 0;
	FILE *out = open_memstream(&out_buf, &out_len);
	FILE *err = open_memstream(&err_buf, &err_len);
	evik_test::program_result r;
	r.status = evik::pcap::run(int(args.size()), argv.data(), out, err);
	fclose(out);
	fclose(err);
	r.out.assign(out_buf, out_len);
	r.err.assign(err_buf, err_len);
	free(out_buf);
	free(err_buf);
	return r;
}

/* Runs the program binary with args to its end. */
inline evik_test::program_result run_binary(const std::vector<std::string> &args)
{
	return evik_test::run_program(EVIK_PCAP_TEST_BIN, args);
}

/* The lines of a text, without their newlines. */
inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream s(text);
	for (std::string line; std::getline(s, line);)
		lines.push_back(line);
	return lines;
}

/* The number after "\"key\": " in a JSON line (the first one), or -1. */
inline long long json_number(const std::string &line, const std::string &key)
{
	const std::string k = "\"" + key + "\": ";
	const size_t at = line.find(k);
	if (at == std::string::npos)
		return -1;
	return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

/* The string after "\"key\": " in a JSON line, or "". */
inline std::string json_text(const std::string &line, const std::string &key)
{
	const std::string k = "\"" + key + "\": \"";
	const size_t at = line.find(k);
	if (at == std::string::npos)
		return {};
	const size_t end = line.find('"', at + k.size());
	return line.substr(at + k.size(), end - at - k.size());
}

} // namespace pcap_test
