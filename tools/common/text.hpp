/* Text the tools read and write: JSON strings and whole files read into
 * memory. */
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
