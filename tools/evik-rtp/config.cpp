#include "config.hpp"

#include <evikworks/netif/kvjit.h>
#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tools/common/kvjit_commands.hpp"
#include "tools/common/text.hpp"

namespace evik::rtptool {
namespace {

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

talloc_context make_talloc_context(const char *name)
{
	talloc_context ctx(talloc_named_const(nullptr, 0, name));
	if (ctx == nullptr)
		throw config_error("out of memory");
	return ctx;
}

evik_kvjit_config *make_kvjit_config(void *ctx, const std::string &path)
{
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	if (cfg == nullptr)
		throw config_error("out of memory");
	if (!path.empty())
		load_kvjit_config(cfg, path);
	return cfg;
}

void apply_kvjit_commands(evik_kvjit_config *cfg, const std::string &text,
			  const std::string &source)
{
	const evik::tools::kvjit_commands_outcome r = evik::tools::run_kvjit_commands(cfg, text);
	switch (r.status) {
	case evik::tools::kvjit_commands_status::ok:
		return;
	case evik::tools::kvjit_commands_status::no_memory:
		throw config_error(source + ": out of memory");
	case evik::tools::kvjit_commands_status::refused:
		throw config_error(source + ":" + std::to_string(r.failed_line) + ": " +
				   line_at(text, r.failed_line) + ": " + reasons(r.output));
	}
}

void load_kvjit_config(evik_kvjit_config *cfg, const std::string &path)
{
	std::string text;
	if (!evik::tools::read_file(path, text))
		throw config_error("cannot read configuration file '" + path +
				   "': " + std::strerror(errno));
	if (text.find('\0') != std::string::npos)
		throw config_error(path + ": not a text file");
	apply_kvjit_commands(cfg, text, path);
}

} // namespace evik::rtptool
