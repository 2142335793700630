/* The command line of evik-pcap-test: its options, and one entry point that
 * runs the whole program against given output streams (main() hands it
 * stdout and stderr; the tests hand it memory streams). */
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <evikworks/core/socket.h>

#include "capture.hpp"
#include "streams.hpp"
#include "tools/common/options.hpp"

namespace evik::pcap {

inline constexpr const char *program_name = "evik-pcap-test";

/* Exit statuses: 1 for an unreadable capture, an unsupported link or failed
 * sends, 2 for bad options. */
using evik::tools::exit_failure;
using evik::tools::exit_ok;
using evik::tools::exit_usage;

enum class run_mode { summary, replay, jitter_buffer };

struct options {
	std::string capture;
	run_mode mode = run_mode::summary;
	bool help = false;
	bool json = false;
	selection sel;
	stream_selection streams;   /* --stream, --ssrc, --src, --dst */
	bool absolute_time = false; /* capture times in the trace and frame lines */
	/* --replay */
	std::string replay_to; /* as given */
	evik_sockaddr replay_addr{};
	std::string replay_from; /* --from as given; empty for an ephemeral port */
	evik_sockaddr from_addr{};
	double speed = 1.0;
	/* --jitter-buffer */
	std::string config_path;
	unsigned int clock_khz = 0;  /* 0: the payload type's, or 8 for a dynamic one */
	unsigned int quantum_ms = 0; /* 0: the stream's packet interval */
	bool trace = false;
	/* the quality score */
	std::optional<double> network_delay_ms; /* none: half the RTCP round trip, or 0 */
	bool plc = false;                       /* the listener conceals losses */
	/* --sweep: the buffer-depth start values played, 0 for no sweep */
	unsigned int sweep_start = 0, sweep_end = 0;
	std::string wav_path;  /* --wav: the audio a listener would have heard */
	std::string plot_path; /* --plot: the SVG picture of the replays */
};

/* The option definitions, applied to opts. */
std::vector<evik::tools::option_def> option_defs(options &opts);
/* false with a message in error when the command line is not usable. */
bool parse_options(int argc, char **argv, options &opts, std::string &error);
void print_help(FILE *out);

/* The whole program; returns its exit status. */
int run(int argc, char **argv, FILE *out, FILE *err);

/* The modes, each on an open capture; they return an exit status and print
 * their own errors on err. */
int run_replay(const options &opts, capture &cap, FILE *out, FILE *err);
int run_jitter_buffer(const options &opts, capture &cap, FILE *out, FILE *err);

/* Prints "evik-pcap-test: <message>" on err. */
void print_error(FILE *err, const std::string &message);

} // namespace evik::pcap
