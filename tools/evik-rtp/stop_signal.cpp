/* The stop signals' handler only notes the signal; the call loop looks at
 * it on its next pass. The previous handlers come back when the guard goes,
 * so that a second signal after the call ends the program as usual. */
#include "stop_signal.hpp"

#include <evikworks/core/panic.h>

namespace evik::rtptool {

namespace {

constexpr std::array<int, 4> stop_signal_numbers = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t caught_signal = 0;
bool installed = false;

void on_signal(int sig)
{
	caught_signal = sig;
}

} // namespace

stop_signals::stop_signals()
{
	EVIK_ASSERT(!installed);
	installed = true;
	caught_signal = 0;
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; /* no SA_RESTART: the loop's wait returns at once */
	for (size_t i = 0; i < stop_signal_numbers.size(); i++)
		sigaction(stop_signal_numbers[i], &sa, &old_[i]);
}

stop_signals::~stop_signals()
{
	for (size_t i = 0; i < stop_signal_numbers.size(); i++)
		sigaction(stop_signal_numbers[i], &old_[i], nullptr);
	installed = false;
}

int stop_signals::caught() const
{
	return caught_signal;
}

const char *stopped_by_text(int sig)
{
	switch (sig) {
	case 0:
		return "duration";
	case SIGINT:
		return "SIGINT";
	case SIGTERM:
		return "SIGTERM";
	case SIGHUP:
		return "SIGHUP";
	case SIGQUIT:
		return "SIGQUIT";
	default:
		return "signal";
	}
}

} // namespace evik::rtptool
