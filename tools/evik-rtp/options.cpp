/* The options both subcommands take: --codec, the codec to send, by name,
 * --ptime, the packet interval, and --record-rate, the recording's rate. */
#include "options.hpp"

#include <functional>
#include <span>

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

namespace {

/* "10, 20, 30, 40 or 60". */
std::string choices_text(std::span<const unsigned int> choices)
{
	std::string text;
	for (size_t i = 0; i < choices.size(); i++) {
		if (i > 0)
			text += i + 1 == choices.size() ? " or " : ", ";
		text += std::to_string(choices[i]);
	}
	return text;
}

/* An option that takes one of choices, written as they are; help and the
 * refusal name them all. In help, "{choices}" stands for the list. */
option_def one_of_option(std::string name, std::string arg, std::string help,
			 std::span<const unsigned int> choices,
			 std::function<void(unsigned int)> apply)
{
	const std::string list = choices_text(choices);
	if (const size_t at = help.find("{choices}"); at != std::string::npos)
		help.replace(at, 9, list);
	return {name, arg, help, [name, list, choices, apply](const std::string &v) {
			for (unsigned int c : choices)
				if (v == std::to_string(c)) {
					apply(c);
					return;
				}
			throw usage_error("option '--" + name + "' wants " + list + ", not '" + v +
					  "'");
		}};
}

} // namespace

option_def ptime_option(unsigned int &ms)
{
	return one_of_option("ptime", "MS",
			     "packet interval of both directions: {choices} ms\n(default 20)",
			     ptimes_ms, [&ms](unsigned int v) { ms = v; });
}

option_def record_rate_option(unsigned int &hz, const std::string &recording)
{
	return one_of_option("record-rate", "HZ",
			     "sample rate of " + recording +
				     ", converted as it plays:\n{choices}\n"
				     "(default: the codec's, 8000 or 48000)",
			     record_rates_hz, [&hz](unsigned int v) { hz = v; });
}

} // namespace evik::rtptool
