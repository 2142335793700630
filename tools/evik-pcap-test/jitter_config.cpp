/* The configuration file of --config: the jitter buffer's configuration
 * commands, run on the settings record before the buffer is made. */
#include <cstring>

#include "jitter.hpp"
#include "tools/common/kvjit_commands.hpp"

namespace evik::pcap::jitter {

bool configure(const std::string &path, evik_kvjit_config *cfg, std::string &error)
{
	const evik::tools::kvjit_file_outcome r = evik::tools::load_kvjit_file(cfg, path);
	switch (r.status) {
	case evik::tools::kvjit_file_status::ok:
		return true;
	case evik::tools::kvjit_file_status::unreadable:
		error = path + ": cannot read: " + strerror(r.error);
		return false;
	case evik::tools::kvjit_file_status::refused:
		error = r.message;
		return false;
	}
	return false;
}

} // namespace evik::pcap::jitter
