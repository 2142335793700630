/* Running evik-pcap-test from a test: in-process through its entry point
 * (memory streams for its output), or as the real program binary. */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool.hpp"
#include "tools/pcap_frames.hpp"

extern char **environ;

namespace pcap_test {

struct run_result {
	int status = -1; /* exit status */
	std::string out;
	std::string err;
};

/* Calls the tool's entry point with args (the program name is added). */
inline run_result run_tool(std::vector<std::string> args)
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
	run_result r;
	r.status = evik::pcap::run(int(args.size()), argv.data(), out, err);
	fclose(out);
	fclose(err);
	r.out.assign(out_buf, out_len);
	r.err.assign(err_buf, err_len);
	free(out_buf);
	free(err_buf);
	return r;
}

inline std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

/* Runs the program binary with args, its output in files until it ends. */
inline run_result run_binary(const std::vector<std::string> &args)
{
	temp_file out(".out"), err(".err");
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, out.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	posix_spawn_file_actions_addopen(&fa, 2, err.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0600);
	std::vector<std::string> all = args;
	all.insert(all.begin(), EVIK_PCAP_TEST_BIN);
	std::vector<char *> argv;
	for (std::string &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	run_result r;
	pid_t pid = -1;
	const int rc = posix_spawn(&pid, EVIK_PCAP_TEST_BIN, &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	EXPECT_EQ(0, rc) << "cannot start " << EVIK_PCAP_TEST_BIN;
	if (rc != 0)
		return r;
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	r.out = slurp(out.path());
	r.err = slurp(err.path());
	return r;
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
