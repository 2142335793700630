/* Death tests match their output with a regular expression; the fatal texts
 * carry brackets and dots that must match literally. */
#pragma once

#include <string>

namespace evik_test {

/* text as a regular expression that matches exactly it, and only all of it. */
inline std::string exact_text(const std::string &text)
{
	std::string out = "^";
	for (char c : text) {
		if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
			out += '\\';
		out += c;
	}
	return out + "$";
}

} // namespace evik_test
