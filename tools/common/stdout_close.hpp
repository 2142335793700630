/* The last thing a tool's main does: make sure that what it printed reached
 * standard output. A report written into a full disk or a closed pipe is
 * lost, so a run that loses it does not end as a success. */
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace evik::tools {

/* Flushes and closes standard output. Returns status, or 1 with one line on
 * standard error naming program when the output did not all get through:
 * with the reason when this last flush or close met it, without when an
 * earlier write did and the reason is gone. */
inline int close_stdout(const char *program, int status)
{
	errno = 0;
	const bool flushed = fflush(stdout) == 0;
	const int flush_errno = flushed ? 0 : errno;
	const bool failed_earlier = ferror(stdout) != 0;
	errno = 0;
	const bool closed = fclose(stdout) == 0;
	const int close_errno = closed ? 0 : errno;
	if (flushed && !failed_earlier && closed)
		return status;
	const int err = flush_errno != 0 ? flush_errno : close_errno;
	fprintf(stderr, "%s: cannot write standard output%s%s\n", program, err != 0 ? ": " : "",
		err != 0 ? std::strerror(err) : "");
	return 1;
}

} // namespace evik::tools
