/* `evik-rtp demo`: a whole call inside one process. Endpoint A sends a tone
 * to endpoint B over loopback UDP through the impairment stage; B plays it
 * out through its jitter buffer into a WAV file and sends receiver reports
 * back. By default the call runs on the simulated clock: seconds of call in
 * a fraction of a second, the same result for the same seed. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio.hpp"
#include "impair.hpp"
#include "options.hpp"

namespace evik::rtptool {

struct demo_options {
	unsigned int duration_s = 30;
	uint64_t seed = 1;
	double tone_hz = 440.0;
	codec send_codec = codec::pcmu;
	unsigned int ptime_ms = 20;   /* packet interval of both directions */
	std::string wav = "demo.wav"; /* empty: no recording */
	/* The rate of B's recording; 0: the codec's. */
	unsigned int record_rate_hz = 0;
	unsigned int sr_interval = 50;
	unsigned int rr_interval = 50;
	double restart_at_s = -1.0; /* below 0: half way through; 0: never */
	std::string config;         /* B's jitter-buffer commands, or empty */
	impairment_settings impair;
	bool realtime = false;
	bool json = false;
	double stats_s = 0.0; /* a line of B's live figures this often; 0: none */
};

extern const char demo_usage[];
std::vector<option_def> demo_option_specs(demo_options &o);
/* Throws usage_error when options contradict each other. */
void check_demo_options(const demo_options &o);

/* Runs the call and prints the report to out; the exit status (1 when B's recording failed on
 * the way). Throws call_error, config_error or audio_error for what a user can fix. */
int run_demo(const demo_options &o, FILE *out);

} // namespace evik::rtptool
