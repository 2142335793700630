/* The jitter buffer's settings record: defaults, setters, the configuration
 * commands through the real executor, and the writer read back. */
#include <evikworks/core/vty.h>
#include <evikworks/netif/kvjit.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "support/talloc_root.hpp"

/* Field-wise, since the record has padding. */
static bool operator==(const evik_kvjit_config &a, const evik_kvjit_config &b)
{
	return a.bd_start == b.bd_start && a.bd_hiwat == b.bd_hiwat &&
	       a.thinning_int == b.thinning_int && a.max_future_sec == b.max_future_sec &&
	       a.start_min_delta == b.start_min_delta && a.start_max_delta == b.start_max_delta &&
	       a.underrun_ext == b.underrun_ext && a.handover_on_marker == b.handover_on_marker;
}

static std::ostream &operator<<(std::ostream &os, const evik_kvjit_config &c)
{
	return os << "{" << c.bd_start << "," << c.bd_hiwat << "," << c.thinning_int << ","
		  << c.max_future_sec << "," << c.start_min_delta << "," << c.start_max_delta << ","
		  << c.underrun_ext << "," << c.handover_on_marker << "}";
}

namespace {

constexpr evik_kvjit_config defaults{2, 4, 17, 10, 0, 0, 0, false};

/* A node number of this test's own; the registry is process-wide. */
constexpr int kvjit_node = 4711;

evik_kvjit_config with(evik_kvjit_config c, void (*change)(evik_kvjit_config &))
{
	change(c);
	return c;
}

TEST(KvjitConfig, AFreshRecordHoldsTheDefaults)
{
	evik_test::talloc_root root;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	ASSERT_NE(nullptr, cfg);
	EXPECT_EQ(defaults, *cfg);
	EXPECT_STREQ("struct evik_kvjit_config", talloc_get_name(cfg));
	EXPECT_EQ(static_cast<void *>(root), talloc_parent(cfg));
	evik_kvjit_config_free(cfg);
	evik_kvjit_config_free(nullptr);
}

/* The setters under one shape, for the table below. */
int set_depth(evik_kvjit_config *c, uint16_t a, uint16_t b)
{
	return evik_kvjit_config_set_buffer_depth(c, a, b);
}
int set_thinning(evik_kvjit_config *c, uint16_t a, uint16_t)
{
	return evik_kvjit_config_set_thinning_int(c, a);
}
int set_future(evik_kvjit_config *c, uint16_t a, uint16_t)
{
	return evik_kvjit_config_set_max_future_sec(c, a);
}
int set_min_delta(evik_kvjit_config *c, uint16_t a, uint16_t)
{
	return evik_kvjit_config_set_start_min_delta(c, a);
}
int set_max_delta(evik_kvjit_config *c, uint16_t a, uint16_t)
{
	return evik_kvjit_config_set_start_max_delta(c, a);
}
int set_ext(evik_kvjit_config *c, uint16_t a, uint16_t)
{
	return evik_kvjit_config_set_underrun_ext(c, a);
}
int set_marker(evik_kvjit_config *c, uint16_t a, uint16_t)
{
	return evik_kvjit_config_set_handover_on_marker(c, a != 0);
}

using cfg_t = evik_kvjit_config;

/* Every setter call from a fresh record, with its result and the record after. */
struct setter_case {
	const char *what;
	int (*call)(evik_kvjit_config *, uint16_t, uint16_t);
	uint16_t a, b;
	int result;
	evik_kvjit_config after;
};

const std::array setter_cases{
	setter_case{"depths 3 and 3", set_depth, 3, 3, 0,
		    with(defaults, [](cfg_t &c) { c.bd_start = c.bd_hiwat = 3; })},
	setter_case{"depths 3 and 2", set_depth, 3, 2, -EINVAL, defaults},
	setter_case{"depths 0 and 4", set_depth, 0, 4, -EINVAL, defaults},
	setter_case{"depths 0 and 0", set_depth, 0, 0, -EINVAL, defaults},
	setter_case{"depths 65535 and 65535", set_depth, 65535, 65535, 0,
		    with(defaults, [](cfg_t &c) { c.bd_start = c.bd_hiwat = 65535; })},
	setter_case{"thinning 1", set_thinning, 1, 0, -EINVAL, defaults},
	setter_case{"thinning 0", set_thinning, 0, 0, -EINVAL, defaults},
	setter_case{"thinning 2", set_thinning, 2, 0, 0,
		    with(defaults, [](cfg_t &c) { c.thinning_int = 2; })},
	setter_case{"future 0", set_future, 0, 0, -EINVAL, defaults},
	setter_case{"future 1", set_future, 1, 0, 0,
		    with(defaults, [](cfg_t &c) { c.max_future_sec = 1; })},
	setter_case{"min delta 65535", set_min_delta, 65535, 0, 0,
		    with(defaults, [](cfg_t &c) { c.start_min_delta = 65535; })},
	setter_case{"max delta 65535", set_max_delta, 65535, 0, 0,
		    with(defaults, [](cfg_t &c) { c.start_max_delta = 65535; })},
	setter_case{"underrun ext 65535", set_ext, 65535, 0, 0,
		    with(defaults, [](cfg_t &c) { c.underrun_ext = 65535; })},
	setter_case{"marker handover", set_marker, 1, 0, 0,
		    with(defaults, [](cfg_t &c) { c.handover_on_marker = true; })},
};

TEST(KvjitConfig, SettersStoreValidValuesAndRefuseTheRestWholesale)
{
	evik_test::talloc_root root;
	for (const setter_case &c : setter_cases) {
		SCOPED_TRACE(c.what);
		evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
		EXPECT_EQ(c.result, c.call(cfg, c.a, c.b));
		EXPECT_EQ(c.after, *cfg);
		evik_kvjit_config_free(cfg);
	}

	/* The switch-off values are accepted too, after a non-zero one. */
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	evik_kvjit_config_set_start_min_delta(cfg, 5);
	evik_kvjit_config_set_start_max_delta(cfg, 5);
	evik_kvjit_config_set_underrun_ext(cfg, 5);
	EXPECT_EQ(0, evik_kvjit_config_set_start_min_delta(cfg, 0));
	EXPECT_EQ(0, evik_kvjit_config_set_start_max_delta(cfg, 0));
	EXPECT_EQ(0, evik_kvjit_config_set_underrun_ext(cfg, 0));
	EXPECT_EQ(0, evik_kvjit_config_set_handover_on_marker(cfg, false));
	EXPECT_EQ(defaults, *cfg);
	evik_kvjit_config_free(cfg);
}

/* A memory vty on the test's node, whose object is a fresh record. */
class KvjitCommands : public ::testing::Test {
protected:
	void SetUp() override
	{
		evik_kvjit_vty_init(kvjit_node);
		cfg_ = evik_kvjit_config_alloc(root_);
		vty_ = vty_create_buffer(root_, VTY_FILE);
		ASSERT_NE(nullptr, vty_);
		vty_set_node(vty_, kvjit_node, cfg_);
	}
	void TearDown() override
	{
		vty_free(vty_);
		evik_kvjit_config_free(cfg_);
	}

	std::string written(const evik_kvjit_config &c, const char *prefix, vty_type type)
	{
		vty *out = vty_create_buffer(root_, type);
		EXPECT_EQ(0, evik_kvjit_config_write(out, &c, prefix));
		std::string text = vty_buffer(out);
		vty_free(out);
		return text;
	}

	evik_test::talloc_root root_;
	evik_kvjit_config *cfg_ = nullptr;
	vty *vty_ = nullptr;
};

/* Each row runs an optional preparing line, then the line under test, on a
 * fresh record, and gives the executor's result, the record after and the
 * start of what was printed. */
struct command_case {
	const char *what;
	const char *before;
	const char *line;
	int result;
	evik_kvjit_config after;
	const char *printed;
};

const std::array command_cases{
	command_case{"equal depths", nullptr, "buffer-depth 5 5", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.bd_start = c.bd_hiwat = 5; }), ""},
	command_case{"high-water mark below start", "buffer-depth 6 9", "buffer-depth 5 4",
		     CMD_WARNING, evik_kvjit_config{6, 9, 17, 10, 0, 0, 0, false},
		     "% Error: high water mark cannot be less than starting level\n"},
	command_case{"start 0", nullptr, "buffer-depth 0 4", CMD_ERR_NO_MATCH, defaults, "%"},
	command_case{"high-water mark 0", nullptr, "buffer-depth 3 0", CMD_ERR_NO_MATCH, defaults,
		     "%"},
	command_case{"depth above the range", nullptr, "buffer-depth 3 65536", CMD_ERR_NO_MATCH,
		     defaults, "%"},
	command_case{"one depth only", nullptr, "buffer-depth 3", CMD_ERR_INCOMPLETE, defaults,
		     "%"},
	command_case{"thinning 1", nullptr, "thinning-interval 1", CMD_ERR_NO_MATCH, defaults, "%"},
	command_case{"thinning 2", nullptr, "thinning-interval 2", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.thinning_int = 2; }), ""},
	command_case{"future 0", nullptr, "max-future-sec 0", CMD_ERR_NO_MATCH, defaults, "%"},
	command_case{"future 65535", nullptr, "max-future-sec 65535", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.max_future_sec = 65535; }), ""},
	command_case{"min delta", nullptr, "start-min-delta 30", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.start_min_delta = 30; }), ""},
	command_case{"min delta 0 only by negation", nullptr, "start-min-delta 0", CMD_ERR_NO_MATCH,
		     defaults, "%"},
	command_case{"no min delta", "start-min-delta 30", "no start-min-delta", CMD_SUCCESS,
		     defaults, ""},
	command_case{"max delta", nullptr, "start-max-delta 100", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.start_max_delta = 100; }), ""},
	command_case{"no max delta", "start-max-delta 100", "no start-max-delta", CMD_SUCCESS,
		     defaults, ""},
	command_case{"underrun extension", nullptr, "underrun-extension 3", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.underrun_ext = 3; }), ""},
	command_case{"no underrun extension", "underrun-extension 3", "no underrun-extension",
		     CMD_SUCCESS, defaults, ""},
	command_case{"marker handover", nullptr, "marker-handling handover", CMD_SUCCESS,
		     with(defaults, [](cfg_t &c) { c.handover_on_marker = true; }), ""},
	command_case{"marker ignore", "marker-handling handover", "marker-handling ignore",
		     CMD_SUCCESS, defaults, ""},
	command_case{"marker other word", nullptr, "marker-handling maybe", CMD_ERR_NO_MATCH,
		     defaults, "%"},
	command_case{"extra word", nullptr, "thinning-interval 5 6", CMD_ERR_EXTRA, defaults, "%"},
};

TEST_F(KvjitCommands, ChangeTheNodesRecordOnlyWithinTheirLimits)
{
	for (const command_case &c : command_cases) {
		SCOPED_TRACE(c.what);
		evik_kvjit_config *fresh = evik_kvjit_config_alloc(root_);
		vty_set_node(vty_, kvjit_node, fresh);
		if (c.before != nullptr) {
			ASSERT_EQ(CMD_SUCCESS, vty_execute_line(vty_, c.before));
		}
		vty_buffer_clear(vty_);

		EXPECT_EQ(c.result, vty_execute_line(vty_, c.line));
		EXPECT_EQ(c.after, *fresh);
		const std::string printed = vty_buffer(vty_);
		EXPECT_EQ(0u, printed.rfind(c.printed, 0)) << printed;
		if (*c.printed == '\0') {
			EXPECT_EQ("", printed);
		}
		evik_kvjit_config_free(fresh);
	}
}

TEST_F(KvjitCommands, ErrorLineEndsWithTheTerminalsNewline)
{
	vty *term = vty_create_buffer(root_, VTY_TERM);
	vty_set_node(term, kvjit_node, cfg_);
	EXPECT_EQ(CMD_WARNING, vty_execute_line(term, "buffer-depth 5 4"));
	EXPECT_STREQ("% Error: high water mark cannot be less than starting level\r\n",
		     vty_buffer(term));
	vty_free(term);
}

/* Records and how the writer prints them. */
struct write_case {
	const char *what;
	evik_kvjit_config cfg;
	const char *prefix;
	vty_type type;
	const char *text;
};

const std::array write_cases{
	write_case{"fresh record", defaults, nullptr, VTY_FILE,
		   " buffer-depth 2 4\n thinning-interval 17\n max-future-sec 10\n"
		   " marker-handling ignore\n"},
	write_case{"fresh record, empty prefix", defaults, "", VTY_FILE,
		   " buffer-depth 2 4\n thinning-interval 17\n max-future-sec 10\n"
		   " marker-handling ignore\n"},
	write_case{"fresh record on a terminal", defaults, nullptr, VTY_TERM,
		   " buffer-depth 2 4\r\n thinning-interval 17\r\n max-future-sec 10\r\n"
		   " marker-handling ignore\r\n"},
	write_case{"two-blank prefix", defaults, "  ", VTY_FILE,
		   "   buffer-depth 2 4\n   thinning-interval 17\n   max-future-sec 10\n"
		   "   marker-handling ignore\n"},
	write_case{"min delta 30", with(defaults, [](cfg_t &c) { c.start_min_delta = 30; }),
		   nullptr, VTY_FILE,
		   " buffer-depth 2 4\n thinning-interval 17\n max-future-sec 10\n"
		   " start-min-delta 30\n marker-handling ignore\n"},
	write_case{
		"everything set", evik_kvjit_config{65535, 65535, 65535, 65535, 65535, 1, 7, true},
		"jb", VTY_FILE,
		"jb buffer-depth 65535 65535\njb thinning-interval 65535\njb max-future-sec 65535\n"
		"jb start-min-delta 65535\njb start-max-delta 1\njb underrun-extension 7\n"
		"jb marker-handling handover\n"},
};

TEST_F(KvjitCommands, WriterPrintsTheRecordAsCommands)
{
	for (const write_case &c : write_cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.text, written(c.cfg, c.prefix, c.type));
	}
}

/* The writer's output, executed line by line on a fresh record, gives back
 * the record that was written: the rows above and random valid records. */
TEST_F(KvjitCommands, WrittenRecordReadsBackIntoAFreshOne)
{
	std::mt19937 rng(20261220);
	std::vector<evik_kvjit_config> records;
	for (const write_case &c : write_cases)
		records.push_back(c.cfg);
	for (int i = 0; i < 200; i++) {
		auto pick = [&](uint16_t lo) {
			/* Half the draws near the edges of the range. */
			const uint32_t r = rng();
			switch (r % 4) {
			case 0:
				return lo;
			case 1:
				return uint16_t(65535);
			default:
				return uint16_t(lo + (r >> 8) % (65536 - lo));
			}
		};
		evik_kvjit_config c{};
		c.bd_start = pick(1);
		c.bd_hiwat = uint16_t(c.bd_start + (rng() % (65536 - c.bd_start)));
		c.thinning_int = pick(2);
		c.max_future_sec = pick(1);
		c.start_min_delta = rng() % 3 == 0 ? 0 : pick(1);
		c.start_max_delta = rng() % 3 == 0 ? 0 : pick(1);
		c.underrun_ext = rng() % 3 == 0 ? 0 : pick(1);
		c.handover_on_marker = rng() % 2;
		records.push_back(c);
	}

	for (const evik_kvjit_config &c : records) {
		SCOPED_TRACE(::testing::PrintToString(c));
		const std::string text = written(c, nullptr, VTY_FILE);
		evik_kvjit_config *fresh = evik_kvjit_config_alloc(root_);
		vty_set_node(vty_, kvjit_node, fresh);
		unsigned int failed_line = 99;
		EXPECT_EQ(CMD_SUCCESS, vty_execute_config(vty_, text.c_str(), &failed_line));
		EXPECT_EQ(0u, failed_line);
		EXPECT_EQ(c, *fresh);
		evik_kvjit_config_free(fresh);
	}
}

} // namespace
