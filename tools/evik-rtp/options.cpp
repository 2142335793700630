/* The --codec option: the G.711 law to send, by name. */
#include "options.hpp"

namespace evik::rtptool {

option_def codec_option(codec &c)
{
	return {"codec", "pcmu|pcma", "G.711 law to send: mu-law or A-law (default pcmu)",
		[&c](const std::string &v) {
			const auto found = codec_from_name(v);
			if (!found)
				throw usage_error("option '--codec' wants pcmu or pcma, not '" + v +
						  "'");
			c = *found;
		}};
}

} // namespace evik::rtptool
