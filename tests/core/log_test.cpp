/* Logging to a stream target: which messages a target writes (category
 * enabled, level reached, numbers out of range and unnamed records never
 * used) and how a line reads under each print setting; a callback target
 * handing messages to the application's own function. */
#include <evikworks/core/log.h>

#include "support/talloc_root.hpp"

#include <gtest/gtest.h>
#include <talloc.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* The layout of the scenario programs' tables: unnamed records first, then
 * named ones, one with a colour. */
const struct log_info_cat test_cats[] = {
	{nullptr, nullptr, nullptr, 0, 0},
	{nullptr, nullptr, nullptr, 0, 1},
	{"DMAIN", nullptr, "main program", LOGL_INFO, 1},
	{"DEVIX_TEST", "\033[1;35m", "evix test", 1, 1},
	{"DQUIET", nullptr, "off by default", LOGL_DEBUG, 0},
};
const struct log_info test_info = {nullptr, test_cats, 5, 0, nullptr, nullptr};

/* A library of the tests' own, with one category below the core's. */
constexpr int DLTEST = -4;
const struct log_info_cat test_lib_cats[] = {
	{"DLTEST", nullptr, "test library", LOGL_NOTICE, 1},
};

/* Logging set up for one test, with a memory stream target whose output the
 * test reads back. */
class Logging : public testing::Test {
protected:
	evik_test::talloc_root root_;
	char *buf_ = nullptr;
	size_t len_ = 0;
	FILE *mem_ = nullptr;
	struct log_target *target_ = nullptr;

	void SetUp() override
	{
		ASSERT_EQ(0, evik_log_register_lib_cats(DLTEST, test_lib_cats, 1));
		ASSERT_EQ(0, evik_init_logging2(root_, &test_info));
		/* Standard error stays quiet while the tests log. */
		log_set_log_level(evik_stderr_target, LOGL_FATAL + 1);
		mem_ = open_memstream(&buf_, &len_);
		ASSERT_NE(nullptr, mem_);
		target_ = evik_log_target_create_stream(root_, mem_);
		ASSERT_NE(nullptr, target_);
		log_set_print_filename2(target_, LOG_FILENAME_NONE);
		log_set_print_category_hex(target_, 0);
		log_set_use_color(target_, 0);
		log_set_print_category(target_, 1);
	}
	void TearDown() override
	{
		evik_log_target_destroy(target_);
		evik_log_fini();
		evik_log_unregister_lib_cats(test_lib_cats, 1);
		EXPECT_EQ(nullptr, evik_stderr_target);
		fclose(mem_);
		free(buf_);
	}

	/* What was written since the last call. */
	std::string taken()
	{
		fflush(mem_);
		std::string out(buf_, len_);
		rewind(mem_);
		fflush(mem_);
		len_ = 0;
		return out;
	}
};

TEST_F(Logging, WritesWhatTheCategoryAndLevelAllow)
{
	struct row {
		const char *what;
		int cat;
		int level;
		bool written;
	};
	constexpr std::array<row, 13> rows{{
		{"program category at its level", 2, LOGL_INFO, true},
		{"program category below its level", 2, LOGL_DEBUG, false},
		{"category with level 1", 3, LOGL_DEBUG, true},
		{"disabled category", 4, LOGL_ERROR, false},
		{"unnamed record, enabled", 1, LOGL_FATAL, false},
		{"unnamed record", 0, LOGL_FATAL, false},
		{"one past the table", 5, LOGL_FATAL, false},
		{"far past the table", INT_MAX, LOGL_FATAL, false},
		{"library category at notice", DLTEST, LOGL_NOTICE, true},
		{"library category below notice", DLIO, LOGL_INFO, false},
		{"library global", DLGLOBAL, LOGL_ERROR, true},
		{"below the library's categories", -5, LOGL_FATAL, false},
		{"most negative number", INT_MIN, LOGL_FATAL, false},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		evik_logp(r.cat, r.level, "core/x.cpp", 1, "message %d\n", r.level);
		EXPECT_EQ(r.written, !taken().empty());
	}
}

/* Filters change one target only; out of range numbers change nothing. */
TEST_F(Logging, CategoryFilterAndTargetLevelAdjustTheTarget)
{
	log_set_category_filter(target_, DLTEST, 1, 1);
	LOGP(DLTEST, LOGL_DEBUG, "frame %u due\n", 7u);
	EXPECT_EQ("DLTEST frame 7 due\n", taken());

	log_set_category_filter(target_, 2, 0, LOGL_INFO);
	LOGP(2, LOGL_FATAL, "gone\n");
	EXPECT_EQ("", taken());
	log_set_category_filter(target_, 4, 1, LOGL_DEBUG);
	LOGP(4, LOGL_DEBUG, "now on\n");
	EXPECT_EQ("DQUIET now on\n", taken());

	for (int cat : {5, 1000, -5, INT_MIN, INT_MAX})
		log_set_category_filter(target_, cat, 1, 0);
	LOGP(5, LOGL_FATAL, "x\n");
	LOGP(-5, LOGL_FATAL, "x\n");
	EXPECT_EQ("", taken());
	/* The unnamed record stays unused even when asked for. */
	log_set_category_filter(target_, 0, 1, 0);
	LOGP(0, LOGL_FATAL, "x\n");
	EXPECT_EQ("", taken());

	/* The target's level is a floor over every category. */
	log_set_log_level(target_, LOGL_ERROR);
	LOGP(DLTEST, LOGL_NOTICE, "dropped\n");
	LOGP(DLTEST, LOGL_ERROR, "kept\n");
	EXPECT_EQ("DLTEST kept\n", taken());
}

TEST_F(Logging, LineReadsAsThePrintSettingsSay)
{
	struct row {
		const char *what;
		enum log_filename_type filename;
		int category;
		int hex;
		int color;
		const char *line;
	};
	const std::array<row, 6> rows{{
		{"text only", LOG_FILENAME_NONE, 0, 0, 0, "hello 42\n"},
		{"category name", LOG_FILENAME_NONE, 1, 0, 0, "DEVIX_TEST hello 42\n"},
		{"category as hex", LOG_FILENAME_NONE, 0, 1, 0, "<0003> hello 42\n"},
		{"base name", LOG_FILENAME_BASENAME, 0, 0, 0, "evix_test.cpp:77 hello 42\n"},
		{"path", LOG_FILENAME_PATH, 1, 0, 0, "DEVIX_TEST evix/evix_test.cpp:77 hello 42\n"},
		{"colour around the text", LOG_FILENAME_NONE, 1, 0, 1,
		 "\033[1;35mDEVIX_TEST hello 42\033[0;m\n"},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		log_set_print_filename2(target_, r.filename);
		log_set_print_category(target_, r.category);
		log_set_print_category_hex(target_, r.hex);
		log_set_use_color(target_, r.color);
		evik_logp(3, LOGL_NOTICE, "evix/evix_test.cpp", 77, "hello %d\n", 42);
		EXPECT_EQ(r.line, taken());
	}
	/* A library category in hex reads as its 16-bit two's complement. */
	log_set_print_category_hex(target_, 1);
	log_set_print_category(target_, 0);
	log_set_use_color(target_, 1);
	evik_logp(DLTEST, LOGL_ERROR, nullptr, 0, "lib\n");
	EXPECT_EQ("<fffc> lib\n", taken()) << "no colour for a category without one";
}

TEST_F(Logging, OverlongMessageIsCutAndEndsItsLine)
{
	log_set_print_category(target_, 0);
	const std::string longer(5000, 'a');
	LOGP(2, LOGL_ERROR, "%s\n", longer.c_str());
	const std::string out = taken();
	EXPECT_LT(out.size(), longer.size());
	EXPECT_GT(out.size(), 1000u);
	EXPECT_EQ('\n', out.back());
}

/* The program's filter function has the last word. */
int only_errors(const struct log_info *, const struct log_target *, int, int level)
{
	return level >= LOGL_ERROR;
}

TEST(LoggingSetUp, FilterFunctionDecidesLast)
{
	evik_test::talloc_root root;
	const struct log_info filtered = {only_errors, test_cats, 5, 0, nullptr, nullptr};
	ASSERT_EQ(0, evik_init_logging2(root, &filtered));
	EXPECT_EQ(-EALREADY, evik_init_logging2(root, &filtered));
	log_set_log_level(evik_stderr_target, LOGL_FATAL + 1);
	char *buf = nullptr;
	size_t len = 0;
	FILE *mem = open_memstream(&buf, &len);
	ASSERT_NE(nullptr, mem);
	void *sub = talloc_new(root.get());
	struct log_target *t = evik_log_target_create_stream(sub, mem);
	log_set_print_filename2(t, LOG_FILENAME_NONE);
	log_set_print_category_hex(t, 0);
	LOGP(2, LOGL_NOTICE, "dropped\n");
	LOGP(2, LOGL_ERROR, "kept\n");
	fflush(mem);
	EXPECT_EQ("kept\n", std::string(buf, len));
	/* Freeing the context takes its targets out of use. */
	talloc_free(sub);
	LOGP(DLGLOBAL, LOGL_FATAL, "nowhere\n");
	evik_log_fini();
	fclose(mem);
	free(buf);
}

/* A target that outlives the program's table keeps the libraries'
 * categories as they were set on it. */
TEST(LoggingSetUp, TargetOutlivingTheProgramTableKeepsLibraryFilters)
{
	evik_test::talloc_root root;
	ASSERT_EQ(0, evik_init_logging2(root, &test_info));
	log_set_log_level(evik_stderr_target, LOGL_FATAL + 1);
	char *buf = nullptr;
	size_t len = 0;
	FILE *mem = open_memstream(&buf, &len);
	ASSERT_NE(nullptr, mem);
	struct log_target *t = evik_log_target_create_stream(root, mem);
	log_set_print_filename2(t, LOG_FILENAME_NONE);
	log_set_print_category_hex(t, 0);
	log_set_print_category(t, 1);
	log_set_category_filter(t, DLIO, 0, LOGL_DEBUG);
	evik_log_fini();

	LOGP(DLGLOBAL, LOGL_NOTICE, "library notice\n");
	LOGP(DLIO, LOGL_FATAL, "switched off\n");
	LOGP(2, LOGL_FATAL, "program table gone\n");
	fflush(mem);
	EXPECT_EQ("DLGLOBAL library notice\n", std::string(buf, len));
	evik_log_target_destroy(t);
	fclose(mem);
	free(buf);
}

/* A library registers its categories below the core's; a target made before
 * the registration takes them with their defaults, and after unregistering a
 * number writes nothing and is free for another library. */
TEST_F(Logging, LibraryCategoriesComeAndGoWithTheirLibrary)
{
	static const struct log_info_cat two[] = {
		{"DLTWO_A", nullptr, "first", LOGL_INFO, 1},
		{"DLTWO_B", nullptr, "second", LOGL_ERROR, 1},
	};
	ASSERT_EQ(0, evik_log_register_lib_cats(-5, two, 2));
	EXPECT_EQ(0, evik_log_register_lib_cats(-5, two, 2)) << "the same records again";
	LOGP(-5, LOGL_INFO, "a\n");
	LOGP(-6, LOGL_NOTICE, "below its level\n");
	LOGP(-6, LOGL_ERROR, "b\n");
	EXPECT_EQ("DLTWO_A a\nDLTWO_B b\n", taken());

	evik_log_unregister_lib_cats(two, 2);
	LOGP(-5, LOGL_FATAL, "gone\n");
	log_set_category_filter(target_, -6, 1, 1);
	LOGP(-6, LOGL_FATAL, "gone\n");
	EXPECT_EQ("", taken());
	static const struct log_info_cat other[] = {{"DLOTHER", nullptr, "other", 1, 1}};
	ASSERT_EQ(0, evik_log_register_lib_cats(-6, other, 1));
	LOGP(-6, LOGL_DEBUG, "taken over\n");
	EXPECT_EQ("DLOTHER taken over\n", taken());
	evik_log_unregister_lib_cats(other, 1);
}

/* Registrations that would clash with the core, another library or the
 * range are refused whole. */
TEST_F(Logging, RegistrationRefusesNumbersItCannotGive)
{
	static const struct log_info_cat cats[] = {
		{"DLX", nullptr, "x", LOGL_DEBUG, 1},
		{"DLY", nullptr, "y", LOGL_DEBUG, 1},
	};
	static const struct log_info_cat unnamed[] = {
		{"DLX", nullptr, "x", LOGL_DEBUG, 1},
		{nullptr, nullptr, "no name", LOGL_DEBUG, 1},
	};
	struct row {
		const char *what;
		int first;
		const struct log_info_cat *cats;
		unsigned int count;
		int rc;
	};
	const std::array<row, 10> rows{{
		{"the core's own number", DLVTY, cats, 1, -EINVAL},
		{"the core's first number", DLGLOBAL, cats, 1, -EINVAL},
		{"a program category", 0, cats, 1, -EINVAL},
		{"running into the core's", -4 + 1, cats, 2, -EINVAL},
		{"past the lowest number", -EVIK_LOG_LIB_CATS_MAX, cats, 2, -EINVAL},
		{"far below", INT_MIN, cats, 1, -EINVAL},
		{"no records", -10, nullptr, 1, -EINVAL},
		{"none counted", -10, cats, 0, -EINVAL},
		{"a record without a name", -10, unnamed, 2, -EINVAL},
		{"a number another library holds", DLTEST, cats, 2, -EEXIST},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.rc, evik_log_register_lib_cats(r.first, r.cats, r.count));
		LOGP(-10, LOGL_FATAL, "x\n");
		LOGP(-11, LOGL_FATAL, "x\n");
		LOGP(DLTEST - 1, LOGL_FATAL, "x\n");
		EXPECT_EQ("", taken()) << "nothing was registered";
	}
	/* The lowest pair of numbers there is. */
	ASSERT_EQ(0, evik_log_register_lib_cats(-EVIK_LOG_LIB_CATS_MAX + 1, cats, 2));
	LOGP(-EVIK_LOG_LIB_CATS_MAX, LOGL_DEBUG, "lowest\n");
	LOGP(-EVIK_LOG_LIB_CATS_MAX - 1, LOGL_FATAL, "out of range\n");
	EXPECT_EQ("DLY lowest\n", taken());
	evik_log_unregister_lib_cats(cats, 2);
}

/* What a callback target handed to the application's function. */
struct delivered {
	int level;
	int category;
	std::string category_name;
	std::string file; /* "(null)" for none */
	int line;
	std::string text;
};

struct collector {
	std::vector<delivered> got;
	bool log_from_inside = false;

	static void cb(void *data, int level, int category, const char *category_name,
		       const char *file, int line, const char *text)
	{
		auto *self = static_cast<collector *>(data);
		self->got.push_back(
			{level, category, category_name, file ? file : "(null)", line, text});
		if (self->log_from_inside)
			LOGP(2, LOGL_ERROR, "logged by the callback\n");
	}
};

/* The application's function sees the message's level, category, source and
 * bare text, under the same filters as a stream target, and never the
 * decorations a stream line gets. */
TEST_F(Logging, CallbackTargetHandsOverWhatItsFiltersTake)
{
	collector c;
	struct log_target *cb_target = evik_log_target_create_callback(root_, collector::cb, &c);
	ASSERT_NE(nullptr, cb_target);
	log_set_use_color(cb_target, 1);
	log_set_print_category(cb_target, 1);

	struct row {
		const char *what;
		int cat;
		int level;
		const char *fmt;
		bool taken;
		const char *name;
		const char *text;
	};
	constexpr std::array<row, 6> rows{{
		{"program category", 2, LOGL_INFO, "call %d up\n", true, "DMAIN", "call 7 up"},
		{"coloured category, no colour", 3, LOGL_DEBUG, "frame %d", true, "DEVIX_TEST",
		 "frame 7"},
		{"library category", DLIO, LOGL_ERROR, "send failed %d\n", true, "DLIO",
		 "send failed 7"},
		{"below the category's level", 2, LOGL_DEBUG, "x\n", false, "", ""},
		{"disabled category", 4, LOGL_FATAL, "x\n", false, "", ""},
		{"unnamed record", 1, LOGL_FATAL, "x\n", false, "", ""},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		c.got.clear();
		evik_logp(r.cat, r.level, "core/x.cpp", 41, r.fmt, 7);
		taken();
		ASSERT_EQ(r.taken ? 1u : 0u, c.got.size());
		if (!r.taken)
			continue;
		const delivered &d = c.got[0];
		EXPECT_EQ(r.level, d.level);
		EXPECT_EQ(r.cat, d.category);
		EXPECT_EQ(r.name, d.category_name);
		EXPECT_EQ("x.cpp", d.file);
		EXPECT_EQ(41, d.line);
		EXPECT_EQ(r.text, d.text);
	}

	/* Its own filter and filename setting, apart from the stream target's. */
	c.got.clear();
	log_set_category_filter(cb_target, 2, 0, LOGL_INFO);
	LOGP(2, LOGL_FATAL, "only the stream\n");
	EXPECT_TRUE(c.got.empty());
	EXPECT_EQ("DMAIN only the stream\n", taken());
	log_set_print_filename2(cb_target, LOG_FILENAME_PATH);
	evik_logp(3, LOGL_INFO, "evix/evix_test.cpp", 9, "a");
	log_set_print_filename2(cb_target, LOG_FILENAME_NONE);
	evik_logp(3, LOGL_INFO, "evix/evix_test.cpp", 9, "b");
	ASSERT_EQ(2u, c.got.size());
	EXPECT_EQ("evix/evix_test.cpp", c.got[0].file);
	EXPECT_EQ("(null)", c.got[1].file);
	taken();

	evik_log_target_destroy(cb_target);
	LOGP(3, LOGL_INFO, "after destroy\n");
	EXPECT_EQ(2u, c.got.size());
	EXPECT_EQ(nullptr, evik_log_target_create_callback(root_, nullptr, &c));
}

/* A function that logs through the library again does not call itself
 * without end: its own message goes to the other targets only. */
TEST_F(Logging, CallbackThatLogsIsNotCalledAgainFromInside)
{
	collector c;
	c.log_from_inside = true;
	struct log_target *cb_target = evik_log_target_create_callback(root_, collector::cb, &c);
	ASSERT_NE(nullptr, cb_target);

	LOGP(3, LOGL_INFO, "outer\n");
	ASSERT_EQ(1u, c.got.size());
	EXPECT_EQ("outer", c.got[0].text);
	EXPECT_EQ("DEVIX_TEST outer\nDMAIN logged by the callback\n", taken());

	LOGP(3, LOGL_INFO, "second\n");
	EXPECT_EQ(2u, c.got.size()) << "the target takes messages again after its call";
	taken();
	evik_log_target_destroy(cb_target);
}

/* Before evik_init_logging2() there is no target: setters and messages
 * are accepted and do nothing. */
TEST(LoggingSetUp, CallsBeforeSetUpDoNothing)
{
	EXPECT_EQ(nullptr, evik_stderr_target);
	log_set_log_level(evik_stderr_target, 1);
	log_set_category_filter(evik_stderr_target, DLTEST, 1, 1);
	log_set_print_category(evik_stderr_target, 1);
	LOGP(DLTEST, LOGL_FATAL, "nobody listens\n");
	LOGP(3, LOGL_FATAL, "nobody listens\n");
	evik_log_fini();
}

void log_to_stderr_and_exit()
{
	static const struct log_info_cat cats[] = {
		{"DEVIX_TEST", "\033[1;35m", "evix test", 1, 1},
	};
	static const struct log_info inf = {nullptr, cats, 1, 0, nullptr, nullptr};
	void *root = talloc_named_const(nullptr, 1, "Root context");
	if (evik_init_logging2(root, &inf) != 0)
		exit(2);
	log_set_log_level(evik_stderr_target, 1);
	log_set_print_filename2(evik_stderr_target, LOG_FILENAME_NONE);
	log_set_print_category(evik_stderr_target, 1);
	log_set_print_category_hex(evik_stderr_target, 0);
	log_set_use_color(evik_stderr_target, 0);
	LOGP(0, LOGL_DEBUG, "batch of %d\n", 6);
	exit(0);
}

/* The standard-error target set up the way a program does it. */
TEST(LoggingSetUp, StderrTargetWritesToStandardError)
{
	EXPECT_EXIT(log_to_stderr_and_exit(), testing::ExitedWithCode(0),
		    "^DEVIX_TEST batch of 6\n$");
}

} // namespace
