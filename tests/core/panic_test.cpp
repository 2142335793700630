/* The fatal end: evik_panic prints its message and aborts; an assertion names
 * its expression, its source without extension and its line. */
#include <evikworks/core/panic.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>

namespace {

/* The death-test matcher takes a regular expression; the texts we expect
 * carry brackets and dots, which must match literally. */
std::string literal(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
			out += '\\';
		out += c;
	}
	return out;
}

TEST(PanicDeathTest, PrintsTheFormattedMessageAndAborts)
{
	EXPECT_EXIT(evik_panic("stopped at %d of %s\n", 7, "ten"), testing::KilledBySignal(SIGABRT),
		    "^stopped at 7 of ten\n$");
}

/* __FILE__ reads as the build maps it: this file sits at the top of its
 * source folder, so its source name is its stem. */
TEST(PanicDeathTest, AssertionNamesExpressionSourceAndLine)
{
	const int answer = 41;
	const int line = __LINE__ + 1;
	EXPECT_EXIT(EVIK_ASSERT(answer == 42), testing::KilledBySignal(SIGABRT),
		    "^" + literal("Assert failed answer == 42 panic_test:" + std::to_string(line)) +
			    "\n$");
}

TEST(PanicDeathTest, AssertionDropsOnlyTheExtensionOfTheFileName)
{
	struct row {
		const char *file;
		const char *name;
	};
	constexpr std::array<row, 6> rows{{
		{"kvjit.cpp", "kvjit"},
		{"evix/evix_output_test.cpp", "evix/evix_output_test"},
		{"a.b/c", "a.b/c"},
		{"lib.v2/x.tar.gz", "lib.v2/x.tar"},
		{"noext", "noext"},
		{"dir/.hidden", "dir/.hidden"},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.file);
		EXPECT_EXIT(evik_assert_failed("x < y", r.file, 12), testing::KilledBySignal(SIGABRT),
			    "^" + literal(std::string("Assert failed x < y ") + r.name + ":12") + "\n$");
	}
}

TEST(Panic, AssertionThatHoldsDoesNothing)
{
	int evaluated = 0;
	EVIK_ASSERT(++evaluated == 1);
	EXPECT_EQ(1, evaluated);
}

} // namespace
