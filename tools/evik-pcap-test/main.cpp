/* evik-pcap-test: decodes, replays or plays through a jitter buffer the UDP
 * and TCP payloads of a capture file. */
#include <cstdio>

#include "tool.hpp"
#include "tools/common/stdout_close.hpp"

int main(int argc, char **argv)
{
	return evik::tools::close_stdout("evik-pcap-test",
					 evik::pcap::run(argc, argv, stdout, stderr));
}
