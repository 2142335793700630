/* Text the tools read and write: UTF-8 checked byte by byte, JSON strings,
 * and whole files read into memory. */
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace evik::tools {

/* Length of the UTF-8 sequence that starts text[at], or 0 when the bytes
 * there are not one: a stray continuation byte, a cut sequence, an overlong
 * form, a UTF-16 surrogate or a code point past U+10FFFF. */
inline size_t utf8_length(std::string_view text, size_t at)
{
	const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
	const unsigned char lead = b(at);
	size_t n;
	uint32_t cp;
	if (lead < 0x80)
		return 1;
	if (lead >= 0xc2 && lead <= 0xdf) {
		n = 2;
		cp = lead & 0x1f;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		n = 3;
		cp = lead & 0x0f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		n = 4;
		cp = lead & 0x07;
	} else {
		return 0;
	}
	if (at + n > text.size())
		return 0;
	for (size_t i = 1; i < n; i++) {
		if ((b(at + i) & 0xc0) != 0x80)
			return 0;
		cp = (cp << 6) | (b(at + i) & 0x3f);
	}
	constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
	if (cp < smallest[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
		return 0;
	return n;
}

/* A text as a JSON string, quotes included, valid UTF-8 whatever the bytes:
 * control characters are escaped, UTF-8 is passed through, and each byte
 * that does not start a UTF-8 sequence becomes U+FFFD (written \ufffd). */
inline std::string json_quote(std::string_view text)
{
	std::string out = "\"";
	for (size_t i = 0; i < text.size();) {
		const unsigned char ch = static_cast<unsigned char>(text[i]);
		const size_t n = utf8_length(text, i);
		if (n == 0) {
			out += "\\ufffd";
			i++;
			continue;
		}
		if (n > 1) {
			out.append(text.substr(i, n));
			i += n;
			continue;
		}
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
		i++;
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
