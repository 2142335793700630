/* Jitter-buffer settings from configuration commands ("buffer-depth 3 6",
 * "marker-handling handover", ...), one per line. The commands run through
 * the core's configuration interface on a node of the program's own, with
 * the settings record as the node's object. */
#pragma once

#include <evikworks/core/vty.h>
#include <evikworks/netif/kvjit.h>

#include <string>

namespace evik::tools {

/* The programs' configuration node for jitter-buffer settings, their only one. */
inline constexpr int kvjit_node = 1;

enum class kvjit_commands_status { ok, refused, no_memory };

struct kvjit_commands_outcome {
	kvjit_commands_status status;
	unsigned int failed_line; /* when refused: the line, counted from 1 */
	std::string output;       /* what the commands printed ("% ..." lines for a refusal) */
};

/* Runs the commands of text on cfg. On the first line refused it stops; the
 * lines before it have taken effect. */
inline kvjit_commands_outcome run_kvjit_commands(evik_kvjit_config *cfg, const std::string &text)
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

} // namespace evik::tools
