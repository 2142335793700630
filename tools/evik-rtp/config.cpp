/* The program's jitter-buffer settings: a record with the defaults, changed
 * by a configuration file of the buffer's commands when one is given. */
#include "config.hpp"

#include <evikworks/netif/kvjit.h>
#include <talloc.h>

#include <cstring>

#include "tools/common/kvjit_commands.hpp"

namespace evik::rtptool {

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
		throw config_error(evik::tools::kvjit_refusal_message(text, r, source));
	}
}

void load_kvjit_config(evik_kvjit_config *cfg, const std::string &path)
{
	const evik::tools::kvjit_file_outcome r = evik::tools::load_kvjit_file(cfg, path);
	switch (r.status) {
	case evik::tools::kvjit_file_status::ok:
		return;
	case evik::tools::kvjit_file_status::unreadable:
		throw config_error("cannot read configuration file '" + path +
				   "': " + std::strerror(r.error));
	case evik::tools::kvjit_file_status::refused:
		throw config_error(r.message);
	}
}

} // namespace evik::rtptool
