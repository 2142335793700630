/* Text the tools read and write: JSON strings, numbers given on the command
 * line, and whole files read into memory. */
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace evik::tools {

/* A text as a JSON string, quotes included. Control characters are escaped,
 * everything else (UTF-8 included) is passed through as it is. */
inline std::string json_quote(const std::string &text)
{
	std::string out = "\"";
	for (unsigned char ch : text) {
		switch (ch) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (ch < 0x20) {
				char esc[8];
				snprintf(esc, sizeof(esc), "\\u%04x", ch);
				out += esc;
			} else {
				out += char(ch);
			}
		}
	}
	out += "\"";
	return out;
}

/* A decimal number from lo to hi that is all of text: digits only, no sign
 * and no blanks around it. */
inline std::optional<unsigned long> parse_decimal(const std::string &text, unsigned long lo,
						  unsigned long hi)
{
	if (text.empty() || text[0] < '0' || text[0] > '9')
		return std::nullopt;
	errno = 0;
	char *end = nullptr;
	const unsigned long v = std::strtoul(text.c_str(), &end, 10);
	if (errno != 0 || *end != '\0' || v < lo || v > hi)
		return std::nullopt;
	return v;
}

/* A finite number in strtod's notation that runs to the end of text; the
 * caller checks its range. */
inline std::optional<double> parse_real(const std::string &text)
{
	errno = 0;
	char *end = nullptr;
	const double v = std::strtod(text.c_str(), &end);
	if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v))
		return std::nullopt;
	return v;
}

/* The whole file at path into text; false with errno saying why not. */
inline bool read_file(const std::string &path, std::string &text)
{
	/* A directory opens as a stream that reads as empty: refuse it instead
	 * of taking it for an empty file. */
	std::error_code ec;
	if (std::filesystem::is_directory(path, ec)) {
		errno = EISDIR;
		return false;
	}
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream s;
	s << in.rdbuf();
	if (in.bad())
		return false;
	text = s.str();
	return true;
}

} // namespace evik::tools
