/* The configuration file of --config: the jitter buffer's configuration
 * commands, run on the settings record before the buffer is made. */
#include <cerrno>
#include <cstring>

#include "jitter.hpp"
#include "tools/common/kvjit_commands.hpp"
#include "tools/common/text.hpp"

namespace evik::pcap::jitter {

bool configure(const std::string &path, evik_kvjit_config *cfg, std::string &error)
{
	std::string text;
	if (!evik::tools::read_file(path, text)) {
		error = path + ": cannot read: " + strerror(errno);
		return false;
	}
	const evik::tools::kvjit_commands_outcome r = evik::tools::run_kvjit_commands(cfg, text);
	switch (r.status) {
	case evik::tools::kvjit_commands_status::ok:
		return true;
	case evik::tools::kvjit_commands_status::no_memory:
		error = "out of memory";
		return false;
	case evik::tools::kvjit_commands_status::refused:
		break;
	}
	/* The vty's own "% ..." lines say what was wrong; keep them on one line. */
	std::string why = r.output;
	while (!why.empty() && why.back() == '\n')
		why.pop_back();
	for (char &c : why) {
		if (c == '\n')
			c = ' ';
	}
	error = path + ":" + std::to_string(r.failed_line) + ": " + why;
	return false;
}

} // namespace evik::pcap::jitter
