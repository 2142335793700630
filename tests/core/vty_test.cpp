/* The configuration interface: the executor matches lines word by word
 * against a node's elements, refuses what does not fit with a "% " line and
 * never reaches a handler then; configuration texts stop at the first failing
 * line; output ends lines with the vty's newline. */
#include <evikworks/core/vty.h>

#include "support/talloc_root.hpp"

#include <gtest/gtest.h>
#include <talloc.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using evik_test::talloc_root;

constexpr int test_node = 4100;
constexpr int other_node = 4101; /* has an element needing no object */
constexpr int empty_node = 4102; /* nothing installed */

/* What the handlers saw, reset before each line. */
struct seen_call {
	int calls = 0;
	const cmd_element *self = nullptr;
	std::vector<std::string> argv;
};
seen_call seen;

int record(const cmd_element *self, struct vty *, int argc, const char *argv[])
{
	seen.calls++;
	seen.self = self;
	seen.argv.assign(argv, argv + argc);
	return CMD_SUCCESS;
}

int record_and_warn(const cmd_element *self, struct vty *vty, int argc, const char *argv[])
{
	record(self, vty, argc, argv);
	vty_out(vty, "%% refused by handler%s", VTY_NEWLINE(vty));
	return CMD_WARNING;
}

int say_hello(const cmd_element *self, struct vty *vty, int argc, const char *argv[])
{
	record(self, vty, argc, argv);
	vty_out(vty, "hello%sworld%s", VTY_NEWLINE(vty), VTY_NEWLINE(vty));
	return CMD_SUCCESS;
}

const cmd_element depth_cmd = {
	"depth <1-65535> <1-65535>", record, "Depth\nStart\nHigh\n", 0, 0, nullptr};
const cmd_element thin_cmd = {"thin <2-65535>", record, "Thin\nEvery Nth\n", 0, 0, nullptr};
const cmd_element no_thin_cmd = {"no thin", record, "Negate\nThin\n", 0, 0, nullptr};
const cmd_element mode_cmd = {
	"mode (handover|ignore)", record, "Mode\nHandover\nIgnore\n", 0, 0, nullptr};
const cmd_element zero_cmd = {"zero <0-0>", record, "Zero\nOnly zero\n", 0, 0, nullptr};
const cmd_element wide_cmd = {
	"wide <0-4294967295> (a|b)", record, "Wide\nAny u32\nA\nB\n", 0, 0, nullptr};
const cmd_element fail_cmd = {"fail", record_and_warn, "Always refused\n", 0, 0, nullptr};
const cmd_element overlap_low_cmd = {"amb <1-10>", record, "Amb\nLow\n", 0, 0, nullptr};
const cmd_element overlap_high_cmd = {"amb <5-20>", record, "Amb\nHigh\n", 0, 0, nullptr};
const cmd_element hello_cmd = {"hello", say_hello, "Greet\n", 0, 0, nullptr};

class VtyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* The registry is process-wide; installing again is a no-op. */
		for (const cmd_element *cmd :
		     {&depth_cmd, &thin_cmd, &no_thin_cmd, &mode_cmd, &zero_cmd, &wide_cmd,
		      &fail_cmd, &overlap_low_cmd, &overlap_high_cmd, &hello_cmd})
			ASSERT_EQ(0, install_lib_element(test_node, cmd));
		ASSERT_EQ(0, install_lib_element(other_node, &hello_cmd));
		vty_ = vty_create_buffer(root_, VTY_FILE);
		ASSERT_NE(nullptr, vty_);
		vty_set_node(vty_, test_node, &object_);
		seen = {};
	}
	void TearDown() override { vty_free(vty_); }

	talloc_root root_;
	struct vty *vty_ = nullptr;
	int object_ = 0;
};

struct line_case {
	const char *what;
	const char *line;
	int result;
	bool called;                   /* a handler ran */
	std::vector<std::string> argv; /* what the handler got */
	const char *message;           /* start of the refusal line, or null */
};

const std::array line_cases{
	line_case{"range at its low bound", "thin 2", CMD_SUCCESS, true, {"2"}, nullptr},
	line_case{"range at its high bound", "thin 65535", CMD_SUCCESS, true, {"65535"}, nullptr},
	line_case{"range below", "thin 1", CMD_ERR_NO_MATCH, false, {}, "% Invalid value '1'"},
	line_case{"range above",
		  "thin 65536",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value '65536'"},
	line_case{"zero below a range from 1",
		  "depth 0 4",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value '0'"},
	line_case{"second range refused",
		  "depth 4 0",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value '0'"},
	line_case{"two ranges in order", "depth 5 9", CMD_SUCCESS, true, {"5", "9"}, nullptr},
	line_case{"range of one value", "zero 0", CMD_SUCCESS, true, {"0"}, nullptr},
	line_case{"above a range of one value",
		  "zero 5",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{
		"leading zeros are still decimal", "thin 007", CMD_SUCCESS, true, {"007"}, nullptr},
	line_case{"not a number", "thin abc", CMD_ERR_NO_MATCH, false, {}, "% Invalid value 'abc'"},
	line_case{"digits then junk", "thin 5x", CMD_ERR_NO_MATCH, false, {}, "% Invalid value"},
	line_case{"hexadecimal", "thin 0x10", CMD_ERR_NO_MATCH, false, {}, "% Invalid value"},
	line_case{"minus sign", "thin -5", CMD_ERR_NO_MATCH, false, {}, "% Invalid value"},
	line_case{"plus sign", "thin +5", CMD_ERR_NO_MATCH, false, {}, "% Invalid value"},
	line_case{"wraps to 2 in 64 bits",
		  "thin 18446744073709551618",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{"far too many digits",
		  "thin 99999999999999999999999999999",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{"32-bit range at its top",
		  "wide 4294967295 b",
		  CMD_SUCCESS,
		  true,
		  {"4294967295", "b"},
		  nullptr},
	line_case{"32-bit range just above",
		  "wide 4294967296 b",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{"choice, first word", "mode handover", CMD_SUCCESS, true, {"handover"}, nullptr},
	line_case{"choice, second word", "mode ignore", CMD_SUCCESS, true, {"ignore"}, nullptr},
	line_case{"choice abbreviated",
		  "mode hand",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value 'hand'"},
	line_case{"choice with a tail",
		  "mode ignored",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{"choice in capitals",
		  "mode IGNORE",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{"choice of both words",
		  "mode handover|ignore",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Invalid value"},
	line_case{"second range missing",
		  "depth 5",
		  CMD_ERR_INCOMPLETE,
		  false,
		  {},
		  "% Command incomplete"},
	line_case{"choice missing", "mode", CMD_ERR_INCOMPLETE, false, {}, "% Command incomplete"},
	line_case{"keyword missing", "no", CMD_ERR_INCOMPLETE, false, {}, "% Command incomplete"},
	line_case{"extra number", "thin 5 6", CMD_ERR_EXTRA, false, {}, "% Extra words: 6"},
	line_case{"extra words after a keyword command",
		  "no thin at all",
		  CMD_ERR_EXTRA,
		  false,
		  {},
		  "% Extra words: at all"},
	line_case{"leading, repeated and trailing blanks",
		  "   depth\t 3  \t 4  ",
		  CMD_SUCCESS,
		  true,
		  {"3", "4"},
		  nullptr},
	line_case{"line end included", "thin 9\r\n", CMD_SUCCESS, true, {"9"}, nullptr},
	line_case{"keyword only command", "no thin", CMD_SUCCESS, true, {}, nullptr},
	line_case{"empty line", "", CMD_SUCCESS, false, {}, nullptr},
	line_case{"blanks only", " \t  ", CMD_SUCCESS, false, {}, nullptr},
	line_case{"comment with !", "! thin 1", CMD_SUCCESS, false, {}, nullptr},
	line_case{"comment with # after blanks", "   # depth 0 0", CMD_SUCCESS, false, {}, nullptr},
	line_case{"unknown keyword",
		  "frobnicate 3",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Unknown command: frobnicate 3"},
	line_case{"abbreviated keyword",
		  "thi 5",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Unknown command: thi 5"},
	line_case{"unknown second keyword",
		  "no thinning",
		  CMD_ERR_NO_MATCH,
		  false,
		  {},
		  "% Unknown command: no thinning"},
	line_case{"glued words", "thin5", CMD_ERR_NO_MATCH, false, {}, "% Unknown command: thin5"},
	line_case{"overlap matches one", "amb 3", CMD_SUCCESS, true, {"3"}, nullptr},
	line_case{"overlap matches both",
		  "amb 7",
		  CMD_ERR_AMBIGUOUS,
		  false,
		  {},
		  "% Ambiguous command"},
};

/* Each line is run on a fresh output; a refusal prints exactly one "% " line
 * and leaves the handlers alone, a success calls one handler with the range
 * and choice words in order. */
TEST_F(VtyTest, ExecutesOrRefusesEachLine)
{
	for (const line_case &c : line_cases) {
		SCOPED_TRACE(c.what);
		seen = {};
		vty_buffer_clear(vty_);
		EXPECT_EQ(c.result, vty_execute_line(vty_, c.line));
		const std::string out = vty_buffer(vty_);
		if (c.message == nullptr) {
			EXPECT_EQ("", out);
		} else {
			EXPECT_EQ(0u, out.rfind(c.message, 0)) << out;
			EXPECT_EQ(out.size() - 1, out.find('\n')) << out;
		}
		EXPECT_EQ(c.called ? 1 : 0, seen.calls);
		if (c.called) {
			EXPECT_EQ(c.argv, seen.argv);
		}
	}
}

TEST_F(VtyTest, HandlerGetsItsOwnElementAndItsResultIsReturned)
{
	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(vty_, "amb 12"));
	EXPECT_EQ(&overlap_high_cmd, seen.self);

	seen = {};
	EXPECT_EQ(CMD_WARNING, vty_execute_line(vty_, "fail"));
	EXPECT_EQ(1, seen.calls);
	EXPECT_EQ(&fail_cmd, seen.self);
	EXPECT_STREQ("% refused by handler\n", vty_buffer(vty_));
}

/* A matching command on a node without an object is refused before its
 * handler could change a record that is not there. */
TEST_F(VtyTest, NodeWithoutObjectRefusesMatchingCommands)
{
	vty_set_node(vty_, test_node, nullptr);
	EXPECT_EQ(CMD_ERR_NO_OBJECT, vty_execute_line(vty_, "thin 5"));
	EXPECT_EQ(0, seen.calls);
	EXPECT_EQ(0u, std::string(vty_buffer(vty_)).rfind("% No object", 0)) << vty_buffer(vty_);

	/* What does not parse is still reported as such. */
	vty_buffer_clear(vty_);
	EXPECT_EQ(CMD_ERR_NO_MATCH, vty_execute_line(vty_, "thin 1"));
	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(vty_, "! a comment needs no object"));

	vty_set_node(vty_, empty_node, &object_);
	vty_buffer_clear(vty_);
	EXPECT_EQ(CMD_ERR_NO_NODE, vty_execute_line(vty_, "thin 5"));
	EXPECT_EQ(0, seen.calls);
	EXPECT_EQ(0u, std::string(vty_buffer(vty_)).rfind("% No commands on node", 0));

	/* Elements belong to their node only. */
	vty_set_node(vty_, other_node, &object_);
	EXPECT_EQ(CMD_ERR_NO_MATCH, vty_execute_line(vty_, "thin 5"));
	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(vty_, "hello"));
	EXPECT_EQ(1, seen.calls);
}

TEST_F(VtyTest, InstallRefusesMalformedElementsAndIgnoresRepeats)
{
	struct bad_case {
		const char *what;
		const char *string;
		cmd_handler func;
	};
	const std::array bad{
		bad_case{"empty string", "", record},
		bad_case{"blanks only", "  ", record},
		bad_case{"no string", nullptr, record},
		bad_case{"no handler", "fine", nullptr},
		bad_case{"unclosed range", "x <1-2", record},
		bad_case{"range without dash", "x <12>", record},
		bad_case{"range upside down", "x <5-2>", record},
		bad_case{"range with a sign", "x <-1-5>", record},
		bad_case{"range not numeric", "x <a-b>", record},
		bad_case{"empty choice", "x ()", record},
		bad_case{"empty alternative", "x (a||b)", record},
		bad_case{"trailing bar", "x (a|)", record},
		bad_case{"bar in a keyword", "x a|b", record},
	};
	for (const bad_case &c : bad) {
		SCOPED_TRACE(c.what);
		const cmd_element el = {c.string, c.func, "", 0, 0, nullptr};
		EXPECT_EQ(-EINVAL, install_lib_element(test_node, &el));
	}
	EXPECT_EQ(-EINVAL, install_lib_element(test_node, nullptr));

	/* thin_cmd is installed twice by now (every SetUp): one match only. */
	ASSERT_EQ(0, install_lib_element(test_node, &thin_cmd));
	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(vty_, "thin 3"));
	EXPECT_EQ(1, seen.calls);
}

/* A configuration text runs until its first failing line, whose number is
 * reported; later lines are not executed. */
TEST_F(VtyTest, ConfigStopsAtFirstFailingLine)
{
	struct config_case {
		const char *what;
		const char *text;
		int result;
		unsigned int failed_line;
		int calls;
	};
	const std::array cases{
		config_case{"all good", "thin 5\n\n! note\ndepth 3 4\nmode ignore\n", CMD_SUCCESS,
			    0, 3},
		config_case{"no final newline", "thin 5\nno thin", CMD_SUCCESS, 0, 2},
		config_case{"CRLF lines", "thin 5\r\ndepth 1 2\r\n", CMD_SUCCESS, 0, 2},
		config_case{"out of range on line 5", "thin 5\n\n# c\ndepth 3 4\nthin 1\nthin 6\n",
			    CMD_ERR_NO_MATCH, 5, 2},
		config_case{"handler warning on line 2", "thin 5\nfail\nthin 6\n", CMD_WARNING, 2,
			    2},
		config_case{"incomplete first line", "depth 3\nthin 6\n", CMD_ERR_INCOMPLETE, 1, 0},
		config_case{"empty text", "", CMD_SUCCESS, 0, 0},
	};
	for (const config_case &c : cases) {
		SCOPED_TRACE(c.what);
		seen = {};
		vty_buffer_clear(vty_);
		unsigned int failed = 99;
		EXPECT_EQ(c.result, vty_execute_config(vty_, c.text, &failed));
		EXPECT_EQ(c.failed_line, failed);
		EXPECT_EQ(c.calls, seen.calls);
		const std::string out = vty_buffer(vty_);
		if (c.failed_line != 0) {
			EXPECT_NE(std::string::npos,
				  out.find("line " + std::to_string(c.failed_line) + ":"))
				<< out;
		} else {
			EXPECT_EQ("", out);
		}
	}
	EXPECT_EQ(CMD_ERR_EXTRA, vty_execute_config(vty_, "thin 5 5\n", nullptr));
}

/* Handlers and refusals end lines with the vty's newline: "\r\n" on a
 * terminal, "\n" on a file. */
TEST_F(VtyTest, NewlineFollowsTheVtyType)
{
	struct vty *term = vty_create_buffer(root_, VTY_TERM);
	ASSERT_NE(nullptr, term);
	vty_set_node(term, test_node, &object_);
	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(term, "hello"));
	EXPECT_EQ(CMD_ERR_NO_MATCH, vty_execute_line(term, "bogus"));
	EXPECT_STREQ("hello\r\nworld\r\n% Unknown command: bogus\r\n", vty_buffer(term));
	vty_free(term);

	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(vty_, "hello"));
	EXPECT_EQ(CMD_ERR_NO_MATCH, vty_execute_line(vty_, "bogus"));
	EXPECT_STREQ("hello\nworld\n% Unknown command: bogus\n", vty_buffer(vty_));
}

TEST_F(VtyTest, SinksKeepEverythingWritten)
{
	/* Enough to make the memory buffer grow several times. */
	std::string expected;
	for (int i = 0; i < 500; i++) {
		expected += "line " + std::to_string(i) + " of the configuration\n";
		ASSERT_GT(vty_out(vty_, "line %d of the configuration\n", i), 0);
	}
	EXPECT_EQ(expected, vty_buffer(vty_));
	vty_buffer_clear(vty_);
	EXPECT_STREQ("", vty_buffer(vty_));

	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	ASSERT_NE(nullptr, f);
	struct vty *stream = vty_create_stream(root_, f, VTY_TERM);
	ASSERT_NE(nullptr, stream);
	vty_set_node(stream, test_node, &object_);
	EXPECT_EQ(CMD_SUCCESS, vty_execute_line(stream, "hello"));
	EXPECT_EQ(7, vty_out(stream, "%s=%d", "depth", 4));
	EXPECT_STREQ("", vty_buffer(stream));
	vty_free(stream);
	fclose(f);
	EXPECT_EQ("hello\r\nworld\r\ndepth=4", std::string(buf, len));
	free(buf);

	EXPECT_EQ(nullptr, vty_create_stream(root_, nullptr, VTY_FILE));
}

} // namespace
