/* The last thing a tool's main does: make sure that what it printed reached
 * standard output. A report written into a full disk or a closed pipe is
 * lost, so a run that loses it does not end as a success. */
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace evik::tools {

/* Flushes and closes standard output. Returns status, or 1 with one line on
 * standard error naming program when the output did not all get through. */
inline int close_stdout(const char *program, int status)
{
	errno = 0;
	const bool flushed = fflush(stdout) == 0 && ferror(stdout) == 0;
	const int flush_errno = errno;
	errno = 0;
	const bool closed = fclose(stdout) == 0;
	if (flushed && closed)
		return status;
	const int err = !flushed ? flush_errno : errno;
	fprintf(stderr, "%s: cannot write standard output: %s\n", program,
		err != 0 ? std::strerror(err) : "write error");
	return 1;
}

} // namespace evik::tools
