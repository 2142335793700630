/* SIGINT, SIGTERM, SIGHUP and SIGQUIT as a request to end a call with its
 * report rather than to kill the program: the call loop sees the signal at its
 * next pass, ends the call, finishes its recording and prints the report. A
 * closed terminal (SIGHUP) or Ctrl-\ (SIGQUIT) then leaves a playable
 * recording as Ctrl-C does. */
#pragma once

#include <array>
#include <csignal>

namespace evik::rtptool {

/* While one lives, the stop signals only note themselves. They are caught
 * without SA_RESTART, so a wait of the event loop that one cuts short returns
 * at once. The earlier dispositions come back when it goes; one at a time. */
class stop_signals {
public:
	stop_signals();
	~stop_signals();
	stop_signals(const stop_signals &) = delete;
	stop_signals &operator=(const stop_signals &) = delete;

	/* The signal that came (one of the stop signals), or 0. */
	int caught() const;

private:
	std::array<struct sigaction, 4> old_{};
};

/* How a call ended, for its report: "SIGINT", "SIGTERM", "SIGHUP" or
 * "SIGQUIT" for the signal that stopped it, "duration" for 0. */
const char *stopped_by_text(int sig);

} // namespace evik::rtptool
