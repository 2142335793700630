/* Settings of the jitter buffer: the record with its defaults and checked
 * setters, the configuration commands that change a record in place, and the
 * writer that prints a record back as those commands. The setters and the
 * commands' ranges keep the same limits, so a record never holds a zero
 * start fill, high-water mark, thinning interval or future guard. */
#include <evikworks/netif/kvjit.h>

#include <evikworks/core/vty.h>

#include <talloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/kvjit_conf.hpp"

namespace {

constexpr uint16_t default_bd_start = 2;
constexpr uint16_t default_bd_hiwat = 4;
/* One quantum in 17 dropped while the queue stands above the high-water mark. */
constexpr uint16_t default_thinning_int = 17;
constexpr uint16_t default_max_future_sec = 10;

/* The parser admits only numbers within the command's range, so they fit. */
uint16_t number_arg(const char *arg)
{
	return static_cast<uint16_t>(atoi(arg));
}

evik_kvjit_config *node_config(vty *vty)
{
	return static_cast<evik_kvjit_config *>(vty->index);
}

int cfg_buffer_depth(const cmd_element *, vty *vty, int, const char *argv[])
{
	evik_kvjit_config *cfg = node_config(vty);
	const uint16_t start = number_arg(argv[0]);
	const uint16_t hiwat = number_arg(argv[1]);

	if (hiwat < start) {
		vty_out(vty, "%% Error: high water mark cannot be less than starting level%s",
			VTY_NEWLINE(vty));
		return CMD_WARNING;
	}
	cfg->bd_start = start;
	cfg->bd_hiwat = hiwat;
	return CMD_SUCCESS;
}

/* The commands that store their one number, and the negations that store 0,
 * differ only in the field they change. */
template <uint16_t evik_kvjit_config::*field>
int store_number(const cmd_element *, vty *vty, int, const char *argv[])
{
	node_config(vty)->*field = number_arg(argv[0]);
	return CMD_SUCCESS;
}

template <uint16_t evik_kvjit_config::*field>
int store_zero(const cmd_element *, vty *vty, int, const char *[])
{
	node_config(vty)->*field = 0;
	return CMD_SUCCESS;
}

constexpr cmd_handler cfg_thinning = store_number<&evik_kvjit_config::thinning_int>;
constexpr cmd_handler cfg_max_future = store_number<&evik_kvjit_config::max_future_sec>;
constexpr cmd_handler cfg_start_min_delta = store_number<&evik_kvjit_config::start_min_delta>;
constexpr cmd_handler cfg_no_start_min_delta = store_zero<&evik_kvjit_config::start_min_delta>;
constexpr cmd_handler cfg_start_max_delta = store_number<&evik_kvjit_config::start_max_delta>;
constexpr cmd_handler cfg_no_start_max_delta = store_zero<&evik_kvjit_config::start_max_delta>;
constexpr cmd_handler cfg_underrun_ext = store_number<&evik_kvjit_config::underrun_ext>;
constexpr cmd_handler cfg_no_underrun_ext = store_zero<&evik_kvjit_config::underrun_ext>;

int cfg_marker_handling(const cmd_element *, vty *vty, int, const char *argv[])
{
	node_config(vty)->handover_on_marker = strcmp(argv[0], "handover") == 0;
	return CMD_SUCCESS;
}

constexpr cmd_element command(const char *string, cmd_handler func, const char *doc)
{
	return cmd_element{string, func, doc, 0, 0, nullptr};
}

/* The help string has one line per word of the command, and one per
 * alternative of a (a|b) choice; the interface shows them side by side. */
constexpr bool help_fits(const cmd_element &cmd)
{
	size_t wanted = 0;
	bool in_word = false;
	for (const char *p = cmd.string; *p != '\0'; p++) {
		if (*p == ' ') {
			in_word = false;
			continue;
		}
		if (!in_word)
			wanted++;
		in_word = true;
		if (*p == '|')
			wanted++;
	}
	size_t lines = 0;
	const char *p = cmd.doc;
	for (; *p != '\0'; p++)
		lines += *p == '\n';
	return p != cmd.doc && p[-1] == '\n' && lines == wanted;
}

constexpr cmd_element cfg_buffer_depth_cmd =
	command("buffer-depth <1-65535> <1-65535>", cfg_buffer_depth,
		"Buffer depth configuration\nMinimum fill required to start flow\n"
		"High water mark fill level\n");
constexpr cmd_element cfg_thinning_cmd =
	command("thinning-interval <2-65535>", cfg_thinning,
		"Standing queue thinning configuration\nDrop every Nth packet\n");
constexpr cmd_element cfg_max_future_cmd =
	command("max-future-sec <1-65535>", cfg_max_future,
		"Guard against time traveler packets\n"
		"Maximum permissible number of seconds into the future\n");
constexpr cmd_element cfg_start_min_delta_cmd = command(
	"start-min-delta <1-65535>", cfg_start_min_delta,
	"Minimum required delta in time-of-arrival to start flow\nTime delta value in ms\n");
constexpr cmd_element cfg_no_start_min_delta_cmd =
	command("no start-min-delta", cfg_no_start_min_delta,
		"Negate a command or set its defaults\n"
		"Minimum required delta in time-of-arrival to start flow\n");
constexpr cmd_element cfg_start_max_delta_cmd = command(
	"start-max-delta <1-65535>", cfg_start_max_delta,
	"Maximum permitted gap in time-of-arrival in starting state\nTime delta value in ms\n");
constexpr cmd_element cfg_no_start_max_delta_cmd =
	command("no start-max-delta", cfg_no_start_max_delta,
		"Negate a command or set its defaults\n"
		"Maximum permitted gap in time-of-arrival in starting state\n");
constexpr cmd_element cfg_underrun_ext_cmd =
	command("underrun-extension <1-65535>", cfg_underrun_ext,
		"Underrun extension for intentional gaps (DTX)\n"
		"Maximum number of consecutive omitted packets\n");
constexpr cmd_element cfg_no_underrun_ext_cmd =
	command("no underrun-extension", cfg_no_underrun_ext,
		"Negate a command or set its defaults\nUnderrun extension for intentional gaps\n");
constexpr cmd_element cfg_marker_handling_cmd =
	command("marker-handling (handover|ignore)", cfg_marker_handling,
		"How to handle RTP packets with marker bit set\n"
		"Invoke handover handling, same as SSRC change\nIgnore marker bit\n");

/* Installation order is the order in which the commands are offered. */
constexpr const cmd_element *kvjit_commands[] = {
	&cfg_buffer_depth_cmd,       &cfg_thinning_cmd,           &cfg_max_future_cmd,
	&cfg_start_min_delta_cmd,    &cfg_no_start_min_delta_cmd, &cfg_start_max_delta_cmd,
	&cfg_no_start_max_delta_cmd, &cfg_underrun_ext_cmd,       &cfg_no_underrun_ext_cmd,
	&cfg_marker_handling_cmd,
};

constexpr bool all_help_fits()
{
	for (const cmd_element *cmd : kvjit_commands)
		if (!help_fits(*cmd))
			return false;
	return true;
}
static_assert(all_help_fits(), "a help string does not match the words of its command");

} // namespace

evik_kvjit_config *evik_kvjit_config_alloc(void *ctx)
{
	evik_kvjit_config *cfg = talloc_zero(ctx, struct evik_kvjit_config);
	if (cfg == nullptr)
		return nullptr;
	cfg->bd_start = default_bd_start;
	cfg->bd_hiwat = default_bd_hiwat;
	cfg->thinning_int = default_thinning_int;
	cfg->max_future_sec = default_max_future_sec;
	return cfg;
}

void evik_kvjit_config_free(evik_kvjit_config *cfg)
{
	talloc_free(cfg);
}

int evik_kvjit_config_set_buffer_depth(evik_kvjit_config *cfg, uint16_t bd_start, uint16_t bd_hiwat)
{
	if (!evik::kvjit::depths_valid(bd_start, bd_hiwat))
		return -EINVAL;
	cfg->bd_start = bd_start;
	cfg->bd_hiwat = bd_hiwat;
	return 0;
}

int evik_kvjit_config_set_thinning_int(evik_kvjit_config *cfg, uint16_t thinning_int)
{
	if (!evik::kvjit::thinning_int_valid(thinning_int))
		return -EINVAL;
	cfg->thinning_int = thinning_int;
	return 0;
}

int evik_kvjit_config_set_max_future_sec(evik_kvjit_config *cfg, uint16_t max_future_sec)
{
	if (!evik::kvjit::max_future_sec_valid(max_future_sec))
		return -EINVAL;
	cfg->max_future_sec = max_future_sec;
	return 0;
}

int evik_kvjit_config_set_start_min_delta(evik_kvjit_config *cfg, uint16_t start_min_delta)
{
	cfg->start_min_delta = start_min_delta;
	return 0;
}

int evik_kvjit_config_set_start_max_delta(evik_kvjit_config *cfg, uint16_t start_max_delta)
{
	cfg->start_max_delta = start_max_delta;
	return 0;
}

int evik_kvjit_config_set_underrun_ext(evik_kvjit_config *cfg, uint16_t underrun_ext)
{
	cfg->underrun_ext = underrun_ext;
	return 0;
}

int evik_kvjit_config_set_handover_on_marker(evik_kvjit_config *cfg, bool handover_on_marker)
{
	cfg->handover_on_marker = handover_on_marker;
	return 0;
}

void evik_kvjit_vty_init(int node)
{
	for (const cmd_element *cmd : kvjit_commands)
		install_lib_element(node, cmd);
}

int evik_kvjit_config_write(vty *vty, const evik_kvjit_config *cfg, const char *prefix)
{
	const char *p = prefix ? prefix : "";
	const char *nl = VTY_NEWLINE(vty);

	vty_out(vty, "%s buffer-depth %u %u%s", p, cfg->bd_start, cfg->bd_hiwat, nl);
	vty_out(vty, "%s thinning-interval %u%s", p, cfg->thinning_int, nl);
	vty_out(vty, "%s max-future-sec %u%s", p, cfg->max_future_sec, nl);
	if (cfg->start_min_delta)
		vty_out(vty, "%s start-min-delta %u%s", p, cfg->start_min_delta, nl);
	if (cfg->start_max_delta)
		vty_out(vty, "%s start-max-delta %u%s", p, cfg->start_max_delta, nl);
	if (cfg->underrun_ext)
		vty_out(vty, "%s underrun-extension %u%s", p, cfg->underrun_ext, nl);
	vty_out(vty, "%s marker-handling %s%s", p, cfg->handover_on_marker ? "handover" : "ignore",
		nl);
	return 0;
}
