/* `evik-rtp run`: one endpoint talking to any RTP peer over UDP on the real
 * clock. It sends a WAV file or a tone as G.711 or Opus, records what its jitter
 * buffer plays out, and stops after --duration seconds or at a stop signal
 * with the report. */
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "audio.hpp"
#include "options.hpp"

namespace evik::rtptool {

struct run_options {
	std::string local;     /* ADDR:PORT, required */
	std::string remote;    /* ADDR:PORT, required unless latching */
	bool rtcp_mux = false; /* RTCP on the RTP port */
	bool latch = false;    /* the first RTP source becomes the remote */
	std::string send;      /* audio file to send, or empty for the tone */
	bool loop = false;     /* send the file again and again */
	double tone_hz = 440.0;
	bool mute = false; /* send no media, only receiver reports */
	codec send_codec = codec::pcmu;
	std::optional<uint8_t> pt;  /* Opus's dynamic payload type; none: 111 */
	bool plc = false;           /* Opus's concealment for gaps */
	unsigned int ptime_ms = 20; /* packet interval of both directions */
	std::string record;         /* WAV file for the playout, or empty */
	/* The recording's rate; 0: the codec's. */
	unsigned int record_rate_hz = 0;
	double duration_s = 0.0; /* 0: until a signal */
	std::string config;
	std::string cname; /* empty: "evik-rtp@" and the local address */
	unsigned int sr_interval = 50;
	unsigned int dscp = 0;
	bool json = false;
	double stats_s = 0.0;   /* a line of live figures this often; 0: none */
	std::string dtmf;       /* digits to send as telephone events */
	double dtmf_at_s = 1.0; /* when the first digit goes */
	uint8_t dtmf_pt = 101;  /* payload type of telephone events, both ways */
	std::string sdp_in;     /* the peer's offer: remote, codec, ptime, rtcp-mux */
	std::string sdp_out;    /* where to write the description of our stream */
	/* The options a peer's offer does not override. */
	struct {
		bool remote = false, codec = false, pt = false, ptime = false, rtcp_mux = false,
		     dtmf_pt = false;
	} given;
};

extern const char run_usage[];
std::vector<option_def> run_option_specs(run_options &o);
/* Throws usage_error when --local, or --remote without --latch, is missing,
 * or when options contradict each other. */
void check_run_options(const run_options &o);

/* The options with what the peer's offer (--sdp-in) says, where the
 * command line did not say otherwise; o itself without an offer. Throws
 * sdp_error for an offer that is bad or that we cannot take, and
 * usage_error when the result contradicts itself. */
run_options with_offer(const run_options &o);

/* Runs the call and prints the report to out; the exit status: 1 when the
 * recording failed on the way, 0 otherwise. Throws
 * call_error, config_error or audio_error for what a user can fix. */
int run_call(const run_options &o, FILE *out);

} // namespace evik::rtptool
