/* The configuration executor with the jitter buffer's commands installed,
 * fed the input as command lines one by one or as a whole configuration
 * text, on a terminal or a file vty. Whatever the text, the record must stay
 * one the jitter buffer can run with, and the writer's output must rebuild
 * exactly the record from a fresh one. */
#include <evikworks/core/panic.h>
#include <evikworks/core/vty.h>
#include <evikworks/netif/kvjit.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"

namespace {

/* A node number of the fuzz target's own. */
constexpr int kvjit_node = 4711;

bool runnable(const evik_kvjit_config &c)
{
	return c.bd_start >= 1 && c.bd_hiwat >= c.bd_start && c.thinning_int >= 2 &&
	       c.max_future_sec >= 1;
}

bool same(const evik_kvjit_config &a, const evik_kvjit_config &b)
{
	return a.bd_start == b.bd_start && a.bd_hiwat == b.bd_hiwat &&
	       a.thinning_int == b.thinning_int && a.max_future_sec == b.max_future_sec &&
	       a.start_min_delta == b.start_min_delta && a.start_max_delta == b.start_max_delta &&
	       a.underrun_ext == b.underrun_ext && a.handover_on_marker == b.handover_on_marker;
}

/* Writes cfg out and executes the text on a fresh record. */
void check_round_trip(void *ctx, const evik_kvjit_config &cfg)
{
	vty *out = vty_create_buffer(ctx, VTY_FILE);
	EVIK_ASSERT(out != nullptr);
	EVIK_ASSERT(evik_kvjit_config_write(out, &cfg, nullptr) == 0);
	const std::string text = vty_buffer(out);

	evik_kvjit_config *fresh = evik_kvjit_config_alloc(ctx);
	EVIK_ASSERT(fresh != nullptr);
	vty_set_node(out, kvjit_node, fresh);
	unsigned int failed_line = 1;
	EVIK_ASSERT(vty_execute_config(out, text.c_str(), &failed_line) == CMD_SUCCESS);
	EVIK_ASSERT(failed_line == 0);
	EVIK_ASSERT(same(*fresh, cfg));
	evik_kvjit_config_free(fresh);
	vty_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool installed = (evik_kvjit_vty_init(kvjit_node), true);
	(void)installed;
	if (size == 0)
		return 0;
	evik_fuzz::counted_root root("fuzz vty kvjit");

	const uint8_t mode = data[0];
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	vty *vty = vty_create_buffer(root, mode & 2 ? VTY_TERM : VTY_FILE);
	EVIK_ASSERT(vty != nullptr);
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	EVIK_ASSERT(cfg != nullptr);
	vty_set_node(vty, kvjit_node, cfg);

	if (mode & 1) {
		unsigned int failed_line = 0;
		const int rc = vty_execute_config(vty, text.c_str(), &failed_line);
		EVIK_ASSERT((rc == CMD_SUCCESS) == (failed_line == 0));
	} else {
		size_t start = 0;
		while (start <= text.size()) {
			size_t end = text.find('\n', start);
			if (end == std::string::npos)
				end = text.size();
			vty_execute_line(vty, text.substr(start, end - start).c_str());
			EVIK_ASSERT(runnable(*cfg));
			vty_buffer_clear(vty);
			start = end + 1;
		}
	}
	EVIK_ASSERT(runnable(*cfg));
	check_round_trip(root, *cfg);

	evik_kvjit_config_free(cfg);
	vty_free(vty);
	return 0;
}
