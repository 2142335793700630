/* The fatal end: evik_panic prints its message and aborts; an assertion names
 * its expression, its source without extension and its line. */
#include <evikworks/core/panic.h>

#include "support/death_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>

namespace {

using evik_test::exact_text;

TEST(PanicDeathTest, PrintsTheFormattedMessageAndAborts)
{
	EXPECT_EXIT(evik_panic("stopped at %d of %s\n", 7, "ten"), testing::KilledBySignal(SIGABRT),
		    "^stopped at 7 of ten\n$");
}

const int assert_line = __LINE__ + 3;
void assert_the_answer(int answer)
{
	EVIK_ASSERT(answer == 42);
}

/* __FILE__ reads as the build maps it: this file sits at the top of its
 * source folder, so its source name is its stem. */
TEST(PanicDeathTest, AssertionNamesExpressionSourceAndLine)
{
	EXPECT_EXIT(assert_the_answer(41), testing::KilledBySignal(SIGABRT),
		    exact_text("Assert failed answer == 42 panic_test:" +
			       std::to_string(assert_line) + "\n"));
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
		EXPECT_EXIT(evik_assert_failed("x < y", r.file, 12),
			    testing::KilledBySignal(SIGABRT),
			    exact_text(std::string("Assert failed x < y ") + r.name + ":12\n"));
	}
}

TEST(Panic, AssertionThatHoldsDoesNothing)
{
	int evaluated = 0;
	EVIK_ASSERT(++evaluated == 1);
	EXPECT_EQ(1, evaluated);
}

} // namespace
