/* Jitter-buffer configuration commands from a text or a file, and the one-line
 * message for a refused line. */
#include "kvjit_commands.hpp"

#include <cerrno>
#include <sstream>

#include "tools/common/options.hpp"
#include "tools/common/text.hpp"

namespace evik::tools {
namespace {

/* The core echoes a refused word in its reasons; a line of text is enough of it. */
constexpr size_t reason_chars = 120;

constexpr std::string_view utf8_bom = "\xef\xbb\xbf";

/* The core's refusal lines start with "% "; the last one only repeats the
 * line number we print ourselves. */
std::string reasons(const std::string &vty_text)
{
	std::istringstream in(vty_text);
	std::string line, out;
	while (std::getline(in, line)) {
		while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
			line.pop_back();
		if (line.rfind("% Configuration stopped at line", 0) == 0)
			continue;
		if (line.rfind("% ", 0) == 0)
			line.erase(0, 2);
		if (line.empty())
			continue;
		line = printable(line, reason_chars);
		out += out.empty() ? line : "; " + line;
	}
	return out.empty() ? "command refused" : out;
}

std::string line_at(const std::string &text, unsigned int number)
{
	std::istringstream in(text);
	std::string line;
	for (unsigned int i = 0; i < number && std::getline(in, line); i++) {
	}
	const size_t first = line.find_first_not_of(" \t");
	const size_t last = line.find_last_not_of(" \t\r");
	return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

} // namespace

kvjit_commands_outcome run_kvjit_commands(evik_kvjit_config *cfg, const std::string &text)
{
	/* Installing the commands again changes nothing. */
	evik_kvjit_vty_init(kvjit_node);
	vty *v = vty_create_buffer(nullptr, VTY_FILE);
	if (v == nullptr)
		return {kvjit_commands_status::no_memory, 0, {}};
	vty_set_node(v, kvjit_node, cfg);
	unsigned int failed_line = 0;
	const int rc = vty_execute_config(v, text.c_str(), &failed_line);
	kvjit_commands_outcome r{rc == CMD_SUCCESS ? kvjit_commands_status::ok
						   : kvjit_commands_status::refused,
				 failed_line, vty_buffer(v)};
	vty_free(v);
	return r;
}

std::string kvjit_refusal_message(const std::string &text, const kvjit_commands_outcome &r,
				  const std::string &source)
{
	return source + ":" + std::to_string(r.failed_line) + ": " +
	       printable(line_at(text, r.failed_line), echoed_line_chars) + ": " +
	       reasons(r.output);
}

kvjit_file_outcome load_kvjit_file(evik_kvjit_config *cfg, const std::string &path)
{
	std::string text;
	if (!read_file(path, text))
		return {kvjit_file_status::unreadable, errno, {}};
	/* The commands would stop reading at a NUL and take the rest for
	 * absent: such a file is not what its author thinks it is. */
	if (text.find('\0') != std::string::npos)
		return {kvjit_file_status::refused, 0, path + ": not a text file"};
	if (text.compare(0, utf8_bom.size(), utf8_bom) == 0)
		text.erase(0, utf8_bom.size());
	const kvjit_commands_outcome r = run_kvjit_commands(cfg, text);
	switch (r.status) {
	case kvjit_commands_status::ok:
		return {kvjit_file_status::ok, 0, {}};
	case kvjit_commands_status::no_memory:
		return {kvjit_file_status::refused, 0, path + ": out of memory"};
	case kvjit_commands_status::refused:
		break;
	}
	return {kvjit_file_status::refused, 0, kvjit_refusal_message(text, r, path)};
}

} // namespace evik::tools
