/* Runs a fuzz target over saved inputs without the fuzzer: every file named
 * on the command line, and every file in every directory named there, in
 * name order. A failing input stops the process the way it stops the fuzzer
 * (a fatal assertion or a sanitizer report); otherwise the count is printed. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path &arg)
{
	std::vector<std::filesystem::path> out;
	if (std::filesystem::is_directory(arg)) {
		for (const auto &entry : std::filesystem::directory_iterator(arg))
			if (entry.is_regular_file())
				out.push_back(entry.path());
		std::sort(out.begin(), out.end());
	} else {
		out.push_back(arg);
	}
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	size_t count = 0;
	for (int i = 1; i < argc; i++) {
		if (!std::filesystem::exists(argv[i])) {
			fprintf(stderr, "%s: no such file or directory\n", argv[i]);
			return 1;
		}
		for (const std::filesystem::path &p : inputs_of(argv[i])) {
			std::ifstream in(p, std::ios::binary);
			const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
							 std::istreambuf_iterator<char>()};
			fprintf(stderr, "%s\n", p.c_str());
			LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
			count++;
		}
	}
	if (count == 0) {
		fprintf(stderr, "no inputs given\n");
		return 1;
	}
	printf("%zu inputs replayed\n", count);
	return 0;
}
