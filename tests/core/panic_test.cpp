/* The fatal end: evik_panic prints its message and aborts; an assertion names
 * its expression, its source without extension and its line; the core's
 * documented preconditions end the process that way when they are broken. */
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>

#include "support/death_text.hpp"

#include <gtest/gtest.h>
#include <talloc.h>
#include <unistd.h>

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

/* Each call breaks one precondition that the core's headers document, and
 * the process stops naming the expression and the module. */
TEST(PanicDeathTest, BrokenCorePreconditionsStopTheProcess)
{
	struct row {
		const char *what;
		void (*misuse)();
		const char *expected;
	};
	constexpr std::array<row, 6> rows{{
		{"timer scheduled without a callback",
		 [] {
			 evik_timer t{};
			 evik_timer_schedule(&t, 0, 1);
		 },
		 "Assert failed timer->cb != nullptr timer:[0-9]+"},
		{"timer scheduled at a time without a callback",
		 [] {
			 evik_timer t{};
			 const timespec due{};
			 evik_timer_schedule_at(&t, &due);
		 },
		 "Assert failed timer->cb != nullptr timer:[0-9]+"},
		{"descriptor watched without a callback",
		 [] {
			 evik_fd ofd{};
			 evik_fd_register(&ofd);
		 },
		 "Assert failed ofd->cb != nullptr loop:[0-9]+"},
		{"a loop pass from a descriptor's callback",
		 [] {
			 int fds[2];
			 if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1)
				 return;
			 static evik_fd ofd{};
			 ofd.fd = fds[0];
			 ofd.when = EVIK_FD_READ;
			 ofd.cb = [](evik_fd *, unsigned int) { return evik_select_main(1); };
			 evik_fd_register(&ofd);
			 evik_select_main(1);
		 },
		 "Assert failed !dispatching loop:[0-9]+"},
		{"headroom reserved in a buffer with content",
		 [] {
			 msgb *m = msgb_alloc_c(nullptr, 16, "test");
			 msgb_put(m, 1);
			 msgb_reserve(m, 1);
		 },
		 "Assert failed msg->len == 0 msgb:[0-9]+"},
		{"more headroom than the buffer holds",
		 [] { msgb_reserve(msgb_alloc_c(nullptr, 16, "test"), 17); },
		 "Assert failed len >= 0 && len <= msgb_tailroom\\(msg\\) msgb:[0-9]+"},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EXIT(r.misuse(), testing::KilledBySignal(SIGABRT), r.expected);
	}
}

} // namespace
