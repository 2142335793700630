/* Jitter-buffer settings from a file of the buffer's configuration commands
 * ("buffer-depth 3 6", "marker-handling handover", ...), one per line, '!' or
 * '#' starting a comment. The commands run through the core's configuration
 * interface on a node of this program, with the settings record as the
 * node's object. */
#pragma once

#include <stdexcept>
#include <string>

#include "tools/common/talloc_context.hpp"

struct evik_kvjit_config;

namespace evik::rtptool {

class config_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

using evik::tools::talloc_context;
/* A talloc context of the program's own, freed with everything under it;
 * throws config_error when there is no memory for it. */
talloc_context make_talloc_context(const char *name);

/* A settings record with the defaults under ctx, changed by the commands in
 * the file at path unless path is empty. Throws config_error. */
evik_kvjit_config *make_kvjit_config(void *ctx, const std::string &path);

/* Runs the commands of text, read from source (a file name for messages),
 * against cfg. On the first line that fails, throws config_error with
 * "source:line: the line: why"; the lines before it have taken effect. */
void apply_kvjit_commands(evik_kvjit_config *cfg, const std::string &text,
			  const std::string &source);
/* The same for the contents of the file at path. */
void load_kvjit_config(evik_kvjit_config *cfg, const std::string &path);

} // namespace evik::rtptool
