#include "config.hpp"

#include <evikworks/core/vty.h>
#include <evikworks/netif/kvjit.h>
#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace evik::rtptool {
namespace {

/* The program's configuration node for jitter-buffer settings. */
constexpr int kvjit_node = 1;

void install_commands_once()
{
	static const bool installed = [] {
		evik_kvjit_vty_init(kvjit_node);
		return true;
	}();
	(void)installed;
}

/* The core's refusal lines start with "% "; the last one only repeats the
 * line number we print ourselves. */
std::string reasons(const char *vty_text)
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

void talloc_deleter::operator()(void *p) const
{
	talloc_free(p);
}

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
	install_commands_once();
	vty *v = vty_create_buffer(nullptr, VTY_FILE);
	if (v == nullptr)
		throw config_error(source + ": out of memory");
	vty_set_node(v, kvjit_node, cfg);
	unsigned int failed = 0;
	const int rc = vty_execute_config(v, text.c_str(), &failed);
	std::string why = rc != CMD_SUCCESS ? reasons(vty_buffer(v)) : std::string();
	vty_free(v);
	if (rc != CMD_SUCCESS)
		throw config_error(source + ":" + std::to_string(failed) + ": " +
				   line_at(text, failed) + ": " + why);
}

void load_kvjit_config(evik_kvjit_config *cfg, const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw config_error("cannot read configuration file '" + path +
				   "': " + std::strerror(errno));
	std::ostringstream text;
	text << in.rdbuf();
	if (text.str().find('\0') != std::string::npos)
		throw config_error(path + ": not a text file");
	apply_kvjit_commands(cfg, text.str(), path);
}

} // namespace evik::rtptool
