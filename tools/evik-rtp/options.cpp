/* The options both subcommands take: --codec, the codec to send, by name,
 * and --ptime, the packet interval. */
#include "options.hpp"

#include "station.hpp"

namespace evik::rtptool {

option_def codec_option(codec &c)
{
	return {"codec", "pcmu|pcma|opus",
		"codec to send: G.711 mu-law or A-law at 8 kHz, or Opus at\n48 kHz (default pcmu)",
		[&c](const std::string &v) {
			const auto found = codec_from_name(v);
			if (!found)
				throw usage_error(
					"option '--codec' wants pcmu, pcma or opus, not '" + v +
					"'");
			c = *found;
		}};
}

option_def ptime_option(unsigned int &ms)
{
	return {"ptime", "MS",
		"packet interval of both directions: 10, 20, 30, 40 or 60 ms\n(default 20)",
		[&ms](const std::string &v) {
			for (unsigned int p : ptimes_ms)
				if (v == std::to_string(p)) {
					ms = p;
					return;
				}
			throw usage_error("option '--ptime' wants 10, 20, 30, 40 or 60, not '" + v +
					  "'");
		}};
}

} // namespace evik::rtptool
