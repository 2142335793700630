/* What both tools share: the option parser and its help, the one number
 * parser, text made fit for a message line or a JSON string, the report tree
 * in its two forms, and the loader of configuration files. */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <evikworks/netif/kvjit.h>
#include <talloc.h>
#include <unistd.h>

#include "jitter.hpp"
#include "tool.hpp"
#include "tools/common/kvjit_commands.hpp"
#include "tools/common/options.hpp"
#include "tools/common/report.hpp"
#include "tools/evik-rtp/config.hpp"
#include "tools/evik-rtp/demo.hpp"
#include "tools/evik-rtp/run.hpp"

namespace {

using namespace evik::tools;

/* Each row is one text against one range, with the number it must give or
 * nothing when it must be refused. */
TEST(NumberParser, TakesExactlyPlainDecimalsInRange)
{
	constexpr number_range whole{1, 100};
	constexpr number_range real{0, 100, false};
	constexpr number_range positive{0, 1e6, false, true};
	constexpr number_range u32{0, 4294967295.0};
	const struct {
		const char *text;
		number_range range;
		std::optional<double> want;
	} rows[] = {
		{"1", whole, 1},
		{"100", whole, 100},
		{"007", whole, 7},
		{"0", whole, std::nullopt},
		{"101", whole, std::nullopt},
		{"2.5", whole, std::nullopt},
		{"5.", whole, std::nullopt},
		{"", whole, std::nullopt},
		{"+5", whole, std::nullopt},
		{"-1", whole, std::nullopt},
		{" 5", whole, std::nullopt},
		{"5 ", whole, std::nullopt},
		{"5\n", whole, std::nullopt},
		{"12x", whole, std::nullopt},
		{"0x10", whole, std::nullopt},
		{"1e2", whole, std::nullopt},
		{"99999999999999999999999", whole, std::nullopt},
		{"4294967295", u32, 4294967295.0},
		{"4294967296", u32, std::nullopt},
		{"2.5", real, 2.5},
		{"0", real, 0},
		{"100.0", real, 100},
		{"100.01", real, std::nullopt},
		{".5", real, std::nullopt},
		{"5.", real, std::nullopt},
		{"1.2.3", real, std::nullopt},
		{"1e1", real, std::nullopt},
		{"-0", real, std::nullopt},
		{"nan", real, std::nullopt},
		{"inf", real, std::nullopt},
		{"infinity", real, std::nullopt},
		{"1,5", real, std::nullopt},
		{"0", positive, std::nullopt},
		{"0.0", positive, std::nullopt},
		{"0.001", positive, 0.001},
		{"1000000", positive, 1e6},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string("'") + r.text + "'");
		EXPECT_EQ(r.want, parse_number(r.text, r.range));
	}
}

struct parsed {
	unsigned long count = 0;
	double rate = 1.0;
	bool flag = false;
	std::string name;
};

std::vector<option_def> defs(parsed &p)
{
	return {
		number_option("count", "N", "a count, {range}", {1, 100},
			      [&p](double v) { p.count = (unsigned long)v; }),
		number_option("rate", "PCT", "a rate,\n{range}", {0, 100, false},
			      [&p](double v) { p.rate = v; }),
		{"flag", "", "a flag", [&p](const std::string &) { p.flag = true; }},
		{"name", "TEXT", "a name", [&p](const std::string &v) { p.name = v; }},
	};
}

TEST(Options, ParsesValuesBothWaysFlagsAndOperands)
{
	parsed p;
	const command_line cl = parse_command_line({"in", "--count", "5", "--rate=2.5", "--flag",
						    "-", "--name", "--x", "--", "--flag"},
						   defs(p));
	EXPECT_FALSE(cl.help);
	EXPECT_EQ(5u, p.count);
	EXPECT_DOUBLE_EQ(2.5, p.rate);
	EXPECT_TRUE(p.flag);
	EXPECT_EQ("--x", p.name); /* a value may look like an option */
	EXPECT_EQ((std::vector<std::string>{"in", "-", "--flag"}), cl.operands)
		<< "a lone '-' and everything after '--' are operands";
	EXPECT_EQ((std::vector<std::string>{"--count", "--rate", "--flag", "--name"}), cl.given);
	EXPECT_TRUE(cl.was_given("--rate"));
	EXPECT_FALSE(cl.was_given("--help"));

	/* Help ends the parse: what follows it is not looked at. */
	parsed q;
	EXPECT_TRUE(parse_command_line({"--count", "5", "-h", "--bogus"}, defs(q)).help);
	EXPECT_EQ(5u, q.count);
}

TEST(Options, RefusesWhatDoesNotFitInEitherWording)
{
	option_wording terse;
	terse.needs_value = "{opt} needs a value";
	const struct {
		std::vector<std::string> args;
		bool terse;
		const char *message;
	} cases[] = {
		{{"--bogus"}, false, "unknown option '--bogus'"},
		{{"--bogus=1"}, false, "unknown option '--bogus'"},
		{{"-x"}, false, "unknown option '-x'"},
		{{"--count"}, false, "option '--count' needs a value (N)"},
		{{"--count"}, true, "--count needs a value"},
		{{"--flag=yes"}, false, "option '--flag' takes no value"},
		{{"--count", "0"},
		 false,
		 "option '--count' wants a whole number from 1 to 100, not '0'"},
		{{"--count", "-1"}, false, "not '-1'"},
		{{"--count", "12x"}, false, "not '12x'"},
		{{"--count", " 5"}, false, "not ' 5'"},
		{{"--count", "2.5"}, false, "not '2.5'"},
		{{"--count", "99999999999999999999999"}, false, "from 1 to 100"},
		{{"--rate", "101"},
		 false,
		 "option '--rate' wants a number from 0 to 100, not '101'"},
		{{"--rate", "nan"}, false, "not 'nan'"},
		{{"--rate="}, false, "not ''"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		parsed p;
		try {
			parse_command_line(c.args, defs(p), c.terse ? terse : option_wording{});
			ADD_FAILURE() << "accepted";
		} catch (const usage_error &e) {
			EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message))
				<< e.what();
		}
		EXPECT_EQ(0u, p.count) << "a refused value is not applied";
	}
}

TEST(Options, NamedNumberRefusalSaysWhatTheValueIsNot)
{
	int port = -1;
	option_def d = number_option("port", "PORT", "a port", {0, 65535},
				     [&port](double v) { port = int(v); });
	d.noun = "a port number";
	try {
		parse_command_line({"--port", "65536"}, {d});
		ADD_FAILURE() << "accepted";
	} catch (const usage_error &e) {
		EXPECT_STREQ("--port: '65536' is not a port number (0 to 65535)", e.what());
	}
	EXPECT_EQ(-1, port);
}

TEST(Options, HelpListsEveryOptionAlignedWithItsRange)
{
	parsed p;
	EXPECT_EQ("  --count N     a count, 1 to 100\n"
		  "  --rate PCT    a rate,\n"
		  "                0.0 to 100.0\n"
		  "  --flag        a flag\n"
		  "  --name TEXT   a name\n"
		  "  -h, --help    show this help and exit\n"
		  "\n"
		  "Numbers are plain decimal digits: no sign, exponent or blanks. A range\n"
		  "written with points (0.0 to 100.0) also takes a fraction (2.5).\n",
		  options_help(defs(p)));
}

TEST(Options, HelpGroupsOptionsUnderHeadings)
{
	std::vector<option_def> d = {
		{"replay", "HOST:PORT", "send", nullptr},
		{"port", "PORT", "only this port", nullptr},
		{"json", "", "as JSON", nullptr},
	};
	d[0].group = "Modes";
	d[1].group = "Selection";
	d[2].group = "Modes";
	option_wording w;
	w.help_line = "show this text";
	EXPECT_EQ("Modes:\n"
		  "  --replay HOST:PORT   send\n"
		  "  --json               as JSON\n"
		  "  -h, --help           show this text\n"
		  "\n"
		  "Selection:\n"
		  "  --port PORT          only this port\n",
		  options_help(d, w));
}

/* The help of every number option of both tools shows the range the
 * parser holds it to, so that what --help says is what is taken. */
TEST(Options, EveryNumberOptionOfTheToolsStatesItsRange)
{
	evik::rtptool::demo_options demo;
	evik::rtptool::run_options run;
	evik::pcap::options pcap;
	const struct {
		const char *tool;
		std::vector<option_def> defs;
	} tools[] = {
		{"evik-rtp demo", evik::rtptool::demo_option_specs(demo)},
		{"evik-rtp run", evik::rtptool::run_option_specs(run)},
		{"evik-pcap-test", evik::pcap::option_defs(pcap)},
	};
	size_t numbers = 0;
	for (const auto &t : tools) {
		for (const option_def &d : t.defs) {
			if (!d.number)
				continue;
			SCOPED_TRACE(std::string(t.tool) + " --" + d.name);
			numbers++;
			EXPECT_NE(std::string::npos, d.help.find("{range}"));
			EXPECT_NE(std::string::npos, options_help({d}).find("Numbers are plain"));
		}
	}
	EXPECT_LT(0u, numbers);
}

/* Text from a file or the command line cannot steer the terminal or run
 * on for pages when it is shown in a message. */
TEST(Printable, EscapesControlsAndBadBytesAndCutsLongText)
{
	const struct {
		std::string text;
		size_t max;
		const char *want;
	} rows[] = {
		{"buffer-depth 3 6", 80, "buffer-depth 3 6"},
		{"caf\xc3\xa9 \xe2\x82\xac", 80, "caf\xc3\xa9 \xe2\x82\xac"},
		{"\x1b[31mred", 80, "\\x1b[31mred"},
		{"a\tb\r\n", 80, "a\\tb\\r\\n"},
		{std::string("nul\0here", 8), 80, "nul\\x00here"},
		{"del\x7f", 80, "del\\x7f"},
		{"csi \xc2\x9b"
		 "2J",
		 80, "csi \\u009b2J"},
		{"bad \xff\xfe", 80, "bad \\xff\\xfe"},
		{"overlong \xc0\xaf", 80, "overlong \\xc0\\xaf"},
		{"cut \xe2\x82", 80, "cut \\xe2\\x82"},
		{"surrogate \xed\xa0\x80", 80, "surrogate \\xed\\xa0\\x80"},
		{"abcdef", 3, "abc..."},
		{"abc", 3, "abc"},
		{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.want);
		EXPECT_EQ(r.want, printable(r.text, r.max));
	}
}

TEST(Messages, AreOneLineWithTheProgramName)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	print_usage_error(f, "evik-rtp demo", "unknown option '--a\nb\x1b'");
	print_error(f, "evik-pcap-test", "x.cfg:1: cannot read");
	fclose(f);
	EXPECT_EQ("evik-rtp demo: unknown option '--a\\nb\\x1b'\n"
		  "Try 'evik-rtp demo --help' for more information.\n"
		  "evik-pcap-test: x.cfg:1: cannot read\n",
		  std::string(buf, len));
	free(buf);
}

report_node sample_report()
{
	report_node root;
	report_node &a = root.section("settings");
	a.add("seed", int64_t(7));
	a.add("source", "tone \"440\" Hz\n");
	report_node &inner = a.section("jitter_buffer");
	inner.add("bd_start", int64_t(2));
	a.add_flag("realtime", false);
	root.section("loss")
		.add("lost", int64_t(-3))
		.add("jitter_ms", -0.0001, 3)
		.add("pct", 2.5, 2);
	return root;
}

TEST(Report, TextAlignsValuesUnderTheirSection)
{
	EXPECT_EQ("settings\n"
		  "  seed      7\n"
		  "  source    tone \"440\" Hz\n\n"
		  "  jitter_buffer\n"
		  "    bd_start  2\n"
		  "  realtime  false\n"
		  "loss\n"
		  "  lost       -3\n"
		  "  jitter_ms  0.000\n"
		  "  pct        2.50\n",
		  report_text(sample_report()));
}

TEST(Report, JsonIsOneDocumentWithTheSameValues)
{
	EXPECT_EQ("{\n"
		  "  \"settings\": {\n"
		  "    \"seed\": 7,\n"
		  "    \"source\": \"tone \\\"440\\\" Hz\\n\",\n"
		  "    \"jitter_buffer\": {\n"
		  "      \"bd_start\": 2\n"
		  "    },\n"
		  "    \"realtime\": false\n"
		  "  },\n"
		  "  \"loss\": {\n"
		  "    \"lost\": -3,\n"
		  "    \"jitter_ms\": 0.000,\n"
		  "    \"pct\": 2.50\n"
		  "  }\n"
		  "}\n",
		  report_json(sample_report()));
	EXPECT_EQ("{}\n", report_json(report_node()));
}

TEST(Report, JsonEscapesControlCharacters)
{
	EXPECT_EQ("\"a\\\\b\\t\\u0001\"", json_quote("a\\b\t\x01"));
}

/* A summary in the capture tool's form: labels of their own in a fixed
 * column, a count on its section's heading, zeros and empty sections left
 * out of the text but kept in the JSON line. */
report_node capture_like_report()
{
	report_node root;
	report_node &s = root.section("summary");
	s.add("capture", "a \"b\".pcap").last().json_only();
	s.add("frames", int64_t(8)).last().label("frames read:");
	report_node &skipped = s.section("skipped").label("skipped:");
	skipped.add("total", int64_t(3)).last().on_heading();
	skipped.add("net-short", int64_t(0)).last().text_hides_empty();
	skipped.add("no-payload", int64_t(3)).last().text_hides_empty();
	s.section("links").label("links:").text_hides_empty();
	s.section("networks").label("networks:").add("ipv4", int64_t(6));
	s.add_number_text("time", "-0.500000");
	return root;
}

TEST(Report, TextInAFixedColumnLeavesOutWhatIsEmpty)
{
	EXPECT_EQ("summary\n"
		  "  frames read:          8\n"
		  "  skipped:              3\n"
		  "    no-payload          3\n"
		  "  networks:\n"
		  "    ipv4                6\n"
		  "  time                  -0.500000\n",
		  report_text(capture_like_report(), text_layout{24}));
}

TEST(Report, JsonOnOneLineKeepsEveryValue)
{
	EXPECT_EQ("{\"summary\": {\"capture\": \"a \\\"b\\\".pcap\", \"frames\": 8, "
		  "\"skipped\": {\"total\": 3, \"net-short\": 0, \"no-payload\": 3}, "
		  "\"links\": {}, \"networks\": {\"ipv4\": 6}, \"time\": -0.500000}}\n",
		  report_json(capture_like_report(), json_layout{true}));
}

/* A list is an array in JSON and a table in the text: a line of labels,
 * then a row per member, each column as wide as its widest cell; what is
 * for JSON only is no column. An empty list hides in the text when asked. */
TEST(Report, ListIsAJsonArrayAndATextTable)
{
	report_node root;
	report_node &l = root.section("rows").label("rows:").as_list();
	for (int i = 1; i <= 2; i++) {
		report_node &m = l.section("");
		m.add("index", int64_t(i)).last().label("#");
		m.add("name", i == 1 ? "a" : "longer");
		m.add("hidden", int64_t(7)).last().json_only();
		m.add("ms", 1.5 * i, 1);
	}
	root.section("none").label("none:").as_list().text_hides_empty();
	EXPECT_EQ("rows:\n"
		  "  #  name    ms\n"
		  "  1  a       1.5\n"
		  "  2  longer  3.0\n",
		  report_text(root));
	EXPECT_EQ("{\"rows\": [{\"index\": 1, \"name\": \"a\", \"hidden\": 7, \"ms\": 1.5}, "
		  "{\"index\": 2, \"name\": \"longer\", \"hidden\": 7, \"ms\": 3.0}], \"none\": "
		  "[]}\n",
		  report_json(root, json_layout{true}));
}

/* A report whose text says some values in sentences of its own: a value
 * shown in another form, a line for the text only, a column of its own for
 * a value or a section's values, a section on one line, a false flag left
 * out, and the members of another tree taken in. */
TEST(Report, TextFormsOfTheirOwnKeepTheJsonValues)
{
	report_node root;
	root.add("ssrc", int64_t(0xaa)).last().text_value("0x000000aa").text_column(1);
	root.add("flow", "a -> b").last().label("stream:").text_only().text_column(1);
	root.add_flag("cut", false).last().label("cut short").text_value("").text_hides_empty();
	root.add_flag("late", true).last().label("late").text_value("").text_hides_empty();
	report_node &acct = root.section("acct").label("acct:").text_column(1);
	acct.add("in", int64_t(2)).add("out", int64_t(2));
	acct.text_value("in 2 = out 2");
	report_node &rec = root.section("rec").label("rec:").text_column(8);
	rec.add("a", int64_t(1)).add("bb", int64_t(2));
	report_node more;
	more.add("tail", int64_t(3));
	root.append(std::move(more));
	EXPECT_TRUE(more.children().empty());
	EXPECT_EQ("ssrc 0x000000aa\n"
		  "stream: a -> b\n"
		  "late\n"
		  "acct: in 2 = out 2\n"
		  "rec:\n"
		  "  a     1\n"
		  "  bb    2\n"
		  "tail      3\n",
		  report_text(root, text_layout{10}));
	EXPECT_EQ("{\"ssrc\": 170, \"cut\": false, \"late\": true, \"acct\": {\"in\": 2, "
		  "\"out\": 2}, \"rec\": {\"a\": 1, \"bb\": 2}, \"tail\": 3}\n",
		  report_json(root, json_layout{true}));
}

/* A value without a label stands alone on its line, a section shown in a
 * text of its own too. */
TEST(Report, ValueWithoutALabelStandsAlone)
{
	report_node r;
	r.section("replay").add("sent", int64_t(3)).label("").text_value("sent 3 datagrams");
	EXPECT_EQ("sent 3 datagrams\n", report_text(r, text_layout{25}));
}

/* JSON readers refuse a document that is not UTF-8; a CNAME from a peer or
 * a file name may hold any bytes. */
TEST(JsonQuote, IsValidUtf8WhateverTheBytes)
{
	const struct {
		std::string text;
		const char *want;
	} rows[] = {
		{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
		 "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
		{"\xff", "\"\\ufffd\""},
		{"ab\xc3", "\"ab\\ufffd\""},
		{"\xc0\xaf", "\"\\ufffd\\ufffd\""},
		{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
		{"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
		{"\x80x", "\"\\ufffdx\""},
		{std::string("n\0l", 3), "\"n\\u0000l\""},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.want);
		EXPECT_EQ(r.want, json_quote(r.text));
	}
}

class KvjitFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		root_ = talloc_named_const(nullptr, 0, "kvjit file test");
		cfg_ = evik_kvjit_config_alloc(root_);
		/* Test binaries of both builds run side by side: a file of each
		 * process's own and each test's own. */
		path_ = testing::TempDir() + "kvjit_file_" + std::to_string(getpid()) + "_" +
			testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
	}
	void TearDown() override
	{
		evik_kvjit_config_free(cfg_);
		EXPECT_EQ(1u, talloc_total_blocks(root_));
		talloc_free(root_);
		std::remove(path_.c_str());
	}
	kvjit_file_outcome load(const std::string &text)
	{
		FILE *f = fopen(path_.c_str(), "wb");
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
		return load_kvjit_file(cfg_, path_);
	}

	void *root_ = nullptr;
	evik_kvjit_config *cfg_ = nullptr;
	std::string path_;
};

TEST_F(KvjitFile, SkipsAByteOrderMarkAtTheStart)
{
	EXPECT_EQ(kvjit_file_status::ok, load("\xef\xbb\xbf"
					      "buffer-depth 3 6\n")
						 .status);
	EXPECT_EQ(3, cfg_->bd_start);
	EXPECT_EQ(6, cfg_->bd_hiwat);
}

/* A NUL would end the text for the commands: everything after it would be
 * silently left out. */
TEST_F(KvjitFile, RefusesANulByte)
{
	const kvjit_file_outcome r =
		load(std::string("buffer-depth 3 6\n\0buffer-depth 9 9\n", 35));
	EXPECT_EQ(kvjit_file_status::refused, r.status);
	EXPECT_EQ(path_ + ": not a text file", r.message);
}

/* A refused line comes back in the message escaped and cut, so that it can
 * neither steer the terminal nor fill it. */
TEST_F(KvjitFile, EchoesARefusedLineEscapedAndCut)
{
	const struct {
		const char *what;
		std::string line;
		std::string echoed;
	} rows[] = {
		{"escape sequence", "frob \x1b[2J", "frob \\x1b[2J"},
		{"long line", "frob" + std::string(1 << 20, 'x'),
		 "frob" + std::string(76, 'x') + "..."},
	};
	for (const auto &c : rows) {
		SCOPED_TRACE(c.what);
		const kvjit_file_outcome r = load("buffer-depth 3 6\n" + c.line + "\n");
		ASSERT_EQ(kvjit_file_status::refused, r.status);
		EXPECT_EQ(0u, r.message.find(path_ + ":2: " + c.echoed + ": "))
			<< r.message.substr(0, 300);
		EXPECT_EQ(std::string::npos, r.message.find('\x1b'));
		EXPECT_GT(400u, r.message.size());
	}
}

/* Both programs read a configuration file through the same loader: a NUL
 * byte is refused by each, with the file named. */
TEST_F(KvjitFile, BothToolsRefuseANulByte)
{
	{
		FILE *f = fopen(path_.c_str(), "wb");
		fwrite("buffer-depth 3 6\n\0", 1, 18, f);
		fclose(f);
	}
	std::string pcap_error;
	EXPECT_FALSE(evik::pcap::jitter::configure(path_, cfg_, pcap_error));
	EXPECT_EQ(path_ + ": not a text file", pcap_error);
	try {
		evik::rtptool::load_kvjit_config(cfg_, path_);
		ADD_FAILURE() << "accepted";
	} catch (const evik::rtptool::config_error &e) {
		EXPECT_EQ(path_ + ": not a text file", std::string(e.what()));
	}
}

} // namespace
