/* Jitter-buffer settings from configuration commands ("buffer-depth 3 6",
 * "marker-handling handover", ...), one per line. The commands run through
 * the core's configuration interface on a node of the program's own, with
 * the settings record as the node's object. A configuration file is text:
 * a UTF-8 byte-order mark at its start is skipped, a NUL byte refuses it. */
#pragma once

#include <evikworks/core/vty.h>
#include <evikworks/netif/kvjit.h>

#include <string>

namespace evik::tools {

/* The programs' configuration node for jitter-buffer settings, their only one. */
inline constexpr int kvjit_node = 1;

/* How much of a refused line a message shows. */
inline constexpr size_t echoed_line_chars = 80;

enum class kvjit_commands_status { ok, refused, no_memory };

struct kvjit_commands_outcome {
	kvjit_commands_status status;
	unsigned int failed_line; /* when refused: the line, counted from 1 */
	std::string output;       /* what the commands printed ("% ..." lines for a refusal) */
};

/* Runs the commands of text on cfg. On the first line refused it stops; the
 * lines before it have taken effect. */
kvjit_commands_outcome run_kvjit_commands(evik_kvjit_config *cfg, const std::string &text);

/* For a refusal of text from source (a file name): "source:line: the line:
 * why", one line, the echoed text made printable and cut short. */
std::string kvjit_refusal_message(const std::string &text, const kvjit_commands_outcome &r,
				  const std::string &source);

enum class kvjit_file_status { ok, unreadable, refused };

struct kvjit_file_outcome {
	kvjit_file_status status;
	int error; /* when unreadable: the errno */
	std::string
		message; /* when refused: "path:line: the line: why", or why the file is no text */
};

/* Runs the commands in the file at path on cfg. */
kvjit_file_outcome load_kvjit_file(evik_kvjit_config *cfg, const std::string &path);

} // namespace evik::tools
