/* A whole capture file through the capture tool: the input is the file. It
 * runs as the summary with its stream table (with every decoded frame as
 * JSON, or as text), and through the jitter-buffer mode with its trace (the
 * capture times are its clock), as text or as JSON. The tool must finish with a report or an error
 * on any file, never crash. */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <evikworks/core/panic.h>

#include "fuzz_support.hpp"
#include "tool.hpp"

namespace {

/* The capture lives in memory; libpcap opens it by its /proc path. */
class memory_file {
public:
	memory_file() : fd_(memfd_create("fuzz capture", 0))
	{
		EVIK_ASSERT(fd_ >= 0);
		path_ = "/proc/self/fd/" + std::to_string(fd_);
	}
	~memory_file() { close(fd_); }
	memory_file(const memory_file &) = delete;
	memory_file &operator=(const memory_file &) = delete;

	void fill(const uint8_t *data, size_t size)
	{
		EVIK_ASSERT(ftruncate(fd_, 0) == 0);
		EVIK_ASSERT(pwrite(fd_, data, size, 0) == ssize_t(size));
	}
	const std::string &path() const { return path_; }

private:
	int fd_;
	std::string path_;
};

FILE *sink()
{
	static FILE *null_out = fopen("/dev/null", "w");
	EVIK_ASSERT(null_out != nullptr);
	return null_out;
}

int run_tool(std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return evik::pcap::run(int(args.size()), argv.data(), sink(), sink());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static memory_file file;
	file.fill(data, size);

	/* The summary with its stream table as JSON, or (inputs of even size)
	 * as text. */
	std::vector<std::string> summary_args{"evik-pcap-test", file.path()};
	if (size % 2 != 0)
		summary_args.insert(summary_args.begin() + 1, "--json");
	const int summary = run_tool(summary_args);
	EVIK_ASSERT(summary == evik::pcap::exit_ok || summary == evik::pcap::exit_failure);
	/* The jitter-buffer report and trace in text, or (inputs of odd size)
	 * JSON; every stream with its own quantum, or (a third of the inputs)
	 * the first stream with a quantum given, which may not fit it. */
	std::vector<std::string> args{"evik-pcap-test", "--jitter-buffer", "--trace", file.path()};
	if (size % 2 != 0)
		args.insert(args.begin() + 1, "--json");
	if (size % 3 == 0)
		args.insert(args.begin() + 1, {"--stream", "1", "--quantum-ms", "20"});
	const int jb = run_tool(args);
	EVIK_ASSERT(jb == evik::pcap::exit_ok || jb == evik::pcap::exit_failure);
	return 0;
}
