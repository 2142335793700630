/* The report's two forms, the option parser and the jitter-buffer commands
 * read from a configuration file. */
#include <gtest/gtest.h>

#include <evikworks/netif/kvjit.h>

#include "tests/support/talloc_root.hpp"
#include "tests/tools/evikrtp_support.hpp"
#include "tools/evik-rtp/config.hpp"
#include "tools/evik-rtp/options.hpp"
#include "tools/evik-rtp/report.hpp"

namespace {

using namespace evik::rtptool;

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
	const std::string json = report_json(sample_report());
	EXPECT_EQ('\n', json.back());
	EXPECT_NE(std::string::npos, json.find("\"source\": \"tone \\\"440\\\" Hz\\n\""));
	const evikrtp_test::flat_json doc(json);
	EXPECT_EQ(7, doc.num("settings.seed"));
	EXPECT_EQ(2, doc.num("settings.jitter_buffer.bd_start"));
	EXPECT_EQ("false", doc.at("settings.realtime"));
	EXPECT_EQ(-3, doc.num("loss.lost"));
	EXPECT_EQ("0.000", doc.at("loss.jitter_ms"));
	EXPECT_EQ("2.50", doc.at("loss.pct"));
	EXPECT_EQ("{}\n", report_json(report_node()));
}

TEST(Report, JsonEscapesControlCharacters)
{
	EXPECT_EQ("\"a\\\\b\\t\\u0001\"", json_quote("a\\b\t\x01"));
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
		{"count", "N", "a count",
		 [&p](const std::string &v) { p.count = parse_unsigned("count", v, 1, 100); }},
		{"rate", "PCT", "a rate",
		 [&p](const std::string &v) { p.rate = parse_number("rate", v, 0, 100); }},
		{"flag", "", "a flag", [&p](const std::string &) { p.flag = true; }},
		{"name", "TEXT", "a name", [&p](const std::string &v) { p.name = v; }},
	};
}

TEST(Options, ParsesValuesBothWaysAndFlags)
{
	parsed p;
	EXPECT_FALSE(
		parse_options({"--count", "5", "--rate=2.5", "--flag", "--name", "--x"}, defs(p)));
	EXPECT_EQ(5u, p.count);
	EXPECT_DOUBLE_EQ(2.5, p.rate);
	EXPECT_TRUE(p.flag);
	EXPECT_EQ("--x", p.name); /* a value may look like an option */
	parsed q;
	EXPECT_TRUE(parse_options({"--count", "5", "--help", "--bogus"}, defs(q)));
}

TEST(Options, RefusesWhatDoesNotFit)
{
	const struct {
		std::vector<std::string> args;
		const char *message;
	} cases[] = {
		{{"--bogus"}, "unknown option '--bogus'"},
		{{"stray"}, "unexpected argument 'stray'"},
		{{"--count"}, "option '--count' needs a value (N)"},
		{{"--flag=yes"}, "option '--flag' takes no value"},
		{{"--count", "0"}, "wants a whole number from 1 to 100, not '0'"},
		{{"--count", "-1"}, "not '-1'"},
		{{"--count", "12x"}, "not '12x'"},
		{{"--count", " 5"}, "not ' 5'"},
		{{"--count", "99999999999999999999999"}, "from 1 to 100"},
		{{"--rate", "101"}, "wants a number from 0 to 100, not '101'"},
		{{"--rate", "nan"}, "not 'nan'"},
		{{"--rate="}, "not ''"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		parsed p;
		try {
			parse_options(c.args, defs(p));
			ADD_FAILURE() << "accepted";
		} catch (const usage_error &e) {
			EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message))
				<< e.what();
		}
	}
}

TEST(Options, HelpListsEveryOptionAligned)
{
	parsed p;
	EXPECT_EQ("  --count N     a count\n"
		  "  --rate PCT    a rate\n"
		  "  --flag        a flag\n"
		  "  --name TEXT   a name\n"
		  "  --help        show this help and exit\n",
		  options_help(defs(p)));
}

class KvjitConfigFile : public ::testing::Test {
protected:
	void SetUp() override { cfg_ = evik_kvjit_config_alloc(root_.get()); }
	void TearDown() override { evik_kvjit_config_free(cfg_); }

	evik_test::talloc_root root_;
	evik_kvjit_config *cfg_ = nullptr;
};

TEST_F(KvjitConfigFile, CommandsChangeTheRecord)
{
	apply_kvjit_commands(cfg_,
			     "! jitter buffer for a lossy link\n"
			     "buffer-depth 3 6\n"
			     "\n"
			     "  thinning-interval 9\n"
			     "underrun-extension 4\n"
			     "marker-handling handover\n",
			     "link.cfg");
	EXPECT_EQ(3, cfg_->bd_start);
	EXPECT_EQ(6, cfg_->bd_hiwat);
	EXPECT_EQ(9, cfg_->thinning_int);
	EXPECT_EQ(4, cfg_->underrun_ext);
	EXPECT_TRUE(cfg_->handover_on_marker);
}

TEST_F(KvjitConfigFile, FailingLineIsNamedWithItsNumberAndReason)
{
	const struct {
		const char *text;
		const char *message;
	} cases[] = {
		{"buffer-depth 3 6\n# comment\nthinning-interval 1\n",
		 "link.cfg:3: thinning-interval 1: "},
		{"buffer-depth 5 4\n",
		 "link.cfg:1: buffer-depth 5 4: Error: high water mark cannot be "
		 "less than starting level"},
		{"\n\nbogus words\n", "link.cfg:3: bogus words: "},
		{"marker-handling sometimes", "link.cfg:1: marker-handling sometimes: "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		try {
			apply_kvjit_commands(cfg_, c.text, "link.cfg");
			ADD_FAILURE() << "accepted";
		} catch (const config_error &e) {
			const std::string what = e.what();
			EXPECT_EQ(0u, what.find(c.message)) << what;
			EXPECT_EQ(std::string::npos, what.find('\n')) << "one line: " << what;
		}
	}
	/* The refused depth left the record as the first line made it. */
	EXPECT_EQ(3, cfg_->bd_start);
}

TEST_F(KvjitConfigFile, ReadsAFileAndNamesAMissingOne)
{
	evikrtp_test::scratch_dir dir;
	load_kvjit_config(cfg_, dir.write("jb.cfg", "buffer-depth 4 8\r\nmax-future-sec 3\r\n"));
	EXPECT_EQ(4, cfg_->bd_start);
	EXPECT_EQ(3, cfg_->max_future_sec);
	EXPECT_THROW(load_kvjit_config(cfg_, dir.file("none.cfg")), config_error);
}

} // namespace
