/* The program's options and help, and its default mode: the summary of a
 * capture, or its decoded frames as JSON lines. */
#include "tool.hpp"

#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "report.hpp"

namespace {

using evik::pcap::options;
using evik::pcap::run_mode;

constexpr const char help_intro[] =
	"Usage: evik-pcap-test [options] CAPTURE\n"
	"\n"
	"Reads a pcap or pcapng capture of Ethernet frames (with up to two VLAN\n"
	"tags, 802.1Q or 802.1ad) or Linux cooked-capture frames (link types 113\n"
	"and 276) and walks each frame through IPv4 or IPv6 (and its extension\n"
	"headers) to its UDP or TCP payload. By default it prints a summary: frames\n"
	"read, frames decoded to a payload, frames skipped by reason, counts per\n"
	"link, network and transport protocol, then the table of RTP streams (one\n"
	"per source, destination and SSRC, with loss, jitter and packet interval)\n"
	"and the RTCP packets counted per flow. Times are given from the first\n"
	"frame of the capture. CAPTURE is a file name, or - for standard input.\n"
	"\n"
	"Frames are skipped for these reasons:\n"
	"  link-short, net-short, trans-short, payload-short\n"
	"                       the capture holds fewer bytes than that layer needs\n"
	"                       (the snapshot length cut the frame, say)\n"
	"  net-unknown          neither IPv4 nor IPv6: ARP, a third VLAN tag, ...\n"
	"  net-bad-header, trans-bad-header\n"
	"                       a header length below its minimum, or beyond the\n"
	"                       length the IP or UDP header declares\n"
	"  net-fragment         an IPv4 or IPv6 fragment\n"
	"  trans-unknown        neither UDP nor TCP\n"
	"  no-payload           a TCP segment without data (SYN, FIN, RST, or no PSH)\n"
	"\n";

constexpr const char help_end[] =
	"\n"
	"The quality score of --jitter-buffer is the E-model of ITU-T G.107 reduced\n"
	"as VoIP monitoring does (no echo, noise or loudness terms):\n"
	"  R = 93.2 - Id - Ie,eff, kept to 0..100\n"
	"  Id = 0.024 d + 0.11 (d - 177.3) for d > 177.3 ms, else 0.024 d, where\n"
	"       d = added delay (mean) + packet interval + network delay, in ms\n"
	"  Ie,eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl), Ppl the effective\n"
	"       loss in %, BurstR the loss runs' burstiness (1 for random loss;\n"
	"       loss more even than random counts as 1), G.711's Ie 0 and Bpl 4.3,\n"
	"       25.1 with --plc (ITU-T G.113)\n"
	"  MOS = 1 + 0.035 R + 7e-6 R (R - 60) (100 - R), kept to 1..4.5\n"
	"It estimates listening and talking quality from delay and loss alone: it\n"
	"knows nothing of echo, levels, noise or what the codec does to the voice,\n"
	"scores every payload type as G.711, and the network delay is a guess\n"
	"unless --network-delay-ms gives it.\n"
	"\n"
	"Exit status: 0 on success; 1 when the capture or the configuration file\n"
	"cannot be read or used (an unsupported link type, no RTP stream, a refused\n"
	"command) or a datagram could not be sent; 2 for bad options.\n";

/* The program's words for the parser's findings: "--port needs a value",
 * "--port: '65536' is not a port number (0 to 65535)". */
const evik::tools::option_wording wording = [] {
	evik::tools::option_wording w;
	w.needs_value = "{opt} needs a value";
	w.help_line = "show this text";
	return w;
}();

/* A number option of this program, refused as "--NAME: 'V' is not NOUN (RANGE)". */
evik::tools::option_def number(std::string name, std::string arg, std::string noun,
			       std::string help, evik::tools::number_range range,
			       std::function<void(double)> apply)
{
	evik::tools::option_def d = evik::tools::number_option(
		std::move(name), std::move(arg), std::move(help), range, std::move(apply));
	d.noun = std::move(noun);
	return d;
}

/* --src or --dst: an address with or without a port, into target. */
evik::tools::option_def endpoint_option(const std::string &name, const std::string &help,
					std::optional<evik::pcap::endpoint> &target)
{
	return {name, "ADDR[:PORT]", help, [name, &target](const std::string &v) {
			target = evik::pcap::parse_endpoint(v);
			if (!target)
				throw evik::tools::usage_error(
					"--" + name + ": '" + v +
					"' is not ADDR or ADDR:PORT with a numeric address");
		}};
}

/* The first of --replay and --jitter-buffer sets the mode; the other one after it is refused. */
void set_mode(options &o, run_mode mode)
{
	if (o.mode != run_mode::summary && o.mode != mode)
		throw evik::tools::usage_error("--jitter-buffer and --replay cannot be combined");
	o.mode = mode;
}

/* Options that belong to one mode make no sense without it. */
bool check_combination(const options &o, const evik::tools::command_line &given, std::string &error)
{
	const bool jb = o.mode == run_mode::jitter_buffer;
	if (!jb) {
		for (const char *name :
		     {"--trace", "--config", "--clock-khz", "--quantum-ms", "--network-delay-ms",
		      "--plc", "--sweep", "--wav", "--plot"}) {
			if (given.was_given(name)) {
				error = std::string(name) + " needs --jitter-buffer";
				return false;
			}
		}
	}
	for (const char *name : {"--trace", "--wav", "--plot"}) {
		if (given.was_given("--sweep") && given.was_given(name)) {
			error = std::string(name) + " and --sweep cannot be combined";
			return false;
		}
	}
	for (const char *name : {"--speed", "--from"}) {
		if (o.mode != run_mode::replay && given.was_given(name)) {
			error = std::string(name) + " needs --replay";
			return false;
		}
	}
	if (o.mode == run_mode::summary) {
		for (const char *name : {"--stream", "--ssrc", "--src", "--dst"}) {
			if (given.was_given(name)) {
				error = std::string(name) + " needs --jitter-buffer or --replay";
				return false;
			}
		}
	}
	if (!o.replay_from.empty() && o.from_addr.u.sa.sa_family != o.replay_addr.u.sa.sa_family) {
		error = "--from " + o.replay_from + " and --replay " + o.replay_to +
			" are not of one address family";
		return false;
	}
	if ((jb || o.mode == run_mode::replay) && o.sel.proto == IPPROTO_TCP) {
		error = jb ? "--jitter-buffer plays RTP over UDP, not tcp"
			   : "--replay sends UDP payloads, not tcp";
		return false;
	}
	return true;
}

int run_summary(const options &opts, evik::pcap::capture &cap, FILE *out, FILE *err)
{
	using namespace evik::pcap;
	capture_counts counts;
	std::string error;
	stream_table table((opts.clock_khz != 0 ? opts.clock_khz : 8) * 1000);
	auto origin = [&]() {
		return opts.absolute_time ? std::nullopt : std::optional<int64_t>(counts.first_ns);
	};
	auto on_frame = [&](const decoded_frame &f) {
		table.add(f.walk, time_ns(f.ts));
		if (opts.json)
			fputs(report_json(frame_report(f, origin()), json_form).c_str(), out);
	};
	const bool ok = scan(cap, opts.sel, counts, on_frame, error);
	const report_node rep = summary_report(opts.capture, cap.link_type(), counts,
					       opts.sel.active(), &table, origin().value_or(0));
	if (opts.json) {
		fputs(report_json(rep, json_form).c_str(), out);
	} else {
		fputs(summary_headline(opts.capture, cap.link_type()).c_str(), out);
		fputs(report_text(rep.children().front(), text_form).c_str(), out);
	}
	if (!ok) {
		print_error(err, opts.capture + ": " + error);
		return exit_failure;
	}
	return exit_ok;
}

} // namespace

namespace evik::pcap {

void print_error(FILE *err, const std::string &message)
{
	evik::tools::print_error(err, program_name, message);
}

void print_help(FILE *out)
{
	options o;
	fputs(help_intro, out);
	fputs(evik::tools::options_help(option_defs(o), wording).c_str(), out);
	fputs(help_end, out);
}

std::vector<evik::tools::option_def> option_defs(options &o)
{
	using evik::tools::add_group;
	using evik::tools::option_def;
	using evik::tools::usage_error;
	std::vector<option_def> defs;
	add_group(defs, "Modes",
		  {{"replay", "HOST:PORT",
		    "send each UDP payload (of the selected streams,\n"
		    "when a stream selection is given) as one datagram\n"
		    "to HOST:PORT (numeric IPv4 address, or\n"
		    "[IPv6]:PORT) at the pace of the capture, then\n"
		    "print the count sent",
		    [&o](const std::string &v) {
			    set_mode(o, run_mode::replay);
			    o.replay_to = v;
			    if (evik_sockaddr_from_str(&o.replay_addr, v.c_str()) != 0)
				    throw usage_error(
					    "--replay: '" + v +
					    "' is not HOST:PORT with a numeric address (or "
					    "[IPv6]:PORT)");
			    if (evik_sockaddr_port(&o.replay_addr) == 0)
				    throw usage_error("--replay: '" + v +
						      "' has port 0, which nothing can be sent to");
		    }},
		   {"jitter-buffer", "",
		    "play each RTP stream of the table (or those the\n"
		    "selection keeps) through a jitter buffer of its\n"
		    "own, with the capture times as its clock and one\n"
		    "output tick per quantum from its first packet on;\n"
		    "then print its twenty counters, the reception-\n"
		    "report record, the interarrival jitter, the\n"
		    "packets lost, the delay the buffer added to the\n"
		    "packets it played, the packets a listener missed\n"
		    "and the sender's clock skew",
		    [&o](const std::string &) { set_mode(o, run_mode::jitter_buffer); }}});
	add_group(defs, "Selection",
		  {number("port", "PORT", "a port number",
			  "only frames from or to this UDP or TCP port,\n{range}", {0, 65535},
			  [&o](double v) { o.sel.port = int(v); }),
		   {"proto", "udp|tcp", "only frames of this transport protocol",
		    [&o](const std::string &v) {
			    if (v == "udp")
				    o.sel.proto = IPPROTO_UDP;
			    else if (v == "tcp")
				    o.sel.proto = IPPROTO_TCP;
			    else
				    throw usage_error("--proto: '" + v +
						      "' is neither udp nor tcp");
		    }},
		   number("stream", "N", "a stream index",
			  "only the RTP stream with this index in the\n"
			  "summary's table, {range}",
			  {1, 1e9}, [&o](double v) { o.streams.index = unsigned(v); }),
		   {"ssrc", "X",
		    "only RTP streams of this SSRC, in hex (0x5eed)\n"
		    "or decimal",
		    [&o](const std::string &v) {
			    const bool hex =
				    v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
			    const std::string digits = hex ? v.substr(2) : v;
			    const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
			    const unsigned long long n =
				    digits.empty() || digits.size() > 10 ||
						    digits.find_first_not_of(allowed) !=
							    std::string::npos
					    ? ~0ULL
					    : std::stoull(digits, nullptr, hex ? 16 : 10);
			    if (n > 0xffffffffULL)
				    throw usage_error("--ssrc: '" + v +
						      "' is not an SSRC (0 to 0xffffffff)");
			    o.streams.ssrc = uint32_t(n);
		    }},
		   endpoint_option("src",
				   "only RTP streams from this address (and port);\n"
				   "an IPv6 address with a port in brackets",
				   o.streams.src),
		   endpoint_option("dst", "only RTP streams to this address (and port)",
				   o.streams.dst)});
	add_group(defs, "Replay",
		  {number("speed", "FACTOR", "a positive factor",
			  "go FACTOR times faster than captured,\n{range} (default 1)",
			  {0, 1e6, false, true}, [&o](double v) { o.speed = v; }),
		   {"from", "ADDR:PORT",
		    "send from this local address and port, so that\n"
		    "a receiver that takes only its peer's address\n"
		    "(evik-rtp run --remote ADDR:PORT) accepts the\n"
		    "datagrams; default: a port the system picks",
		    [&o](const std::string &v) {
			    o.replay_from = v;
			    if (evik_sockaddr_from_str(&o.from_addr, v.c_str()) != 0)
				    throw usage_error("--from: '" + v +
						      "' is not ADDR:PORT with a numeric address "
						      "(or [IPv6]:PORT)");
		    }}});
	add_group(defs, "Jitter buffer",
		  {{"config", "FILE",
		    "jitter buffer configuration commands, one per line:\n"
		    "buffer-depth START HIWAT, thinning-interval N,\n"
		    "max-future-sec S, start-min-delta MS,\n"
		    "start-max-delta MS, underrun-extension N,\n"
		    "marker-handling handover|ignore, and \"no\" before\n"
		    "the start-min-delta, start-max-delta and\n"
		    "underrun-extension words; lines starting with ! are\n"
		    "comments. Defaults: buffer-depth 2 4,\n"
		    "thinning-interval 17, max-future-sec 10,\n"
		    "marker-handling ignore, the others off",
		    [&o](const std::string &v) { o.config_path = v; }},
		   number("clock-khz", "N", "a clock rate in kHz",
			  "RTP clock rate in kHz, {range} (default: the\n"
			  "rate of the stream's static payload type, 8 for\n"
			  "a dynamic one)",
			  {1, 65535}, [&o](double v) { o.clock_khz = unsigned(v); }),
		   {"quantum-ms", "N|auto",
		    "media per packet and per output tick in ms,\n"
		    "1 to 1000, or auto (the default): the stream's\n"
		    "most common timestamp step; a stream whose\n"
		    "packets are off the quantum's grid gets a warning",
		    [&o](const std::string &v) {
			    if (v == "auto") {
				    o.quantum_ms = 0;
				    return;
			    }
			    const std::optional<double> n = evik::tools::parse_number(v, {1, 1000});
			    if (!n)
				    throw usage_error("--quantum-ms: '" + v +
						      "' is neither auto nor a quantum in ms (1 "
						      "to 1000)");
			    o.quantum_ms = unsigned(*n);
		    }},
		   {"trace", "",
		    "one line per output tick (sequence number and\n"
		    "timestamp played, gap, or nothing) and one per change\n"
		    "of the jitter buffer's state; an idle run of more\n"
		    "than a minute with nothing to play is one line",
		    [&o](const std::string &) { o.trace = true; }}});
	add_group(defs, "Quality score",
		  {number("network-delay-ms", "MS", "a delay in ms",
			  "one-way delay of the network in ms for the\n"
			  "quality score, {range} (default: half\n"
			  "the round trip the capture's RTCP shows, or 0\n"
			  "without one)",
			  {0, 10000, false}, [&o](double v) { o.network_delay_ms = v; }),
		   {"sweep", "START..END",
		    "play the streams once for each buffer-depth start\n"
		    "from START to END (1 to 1000), the high-water mark\n"
		    "twice the start (or the --config margin above it),\n"
		    "and print one row for each: added delay, late,\n"
		    "effective loss, R and MOS, the best MOS marked",
		    [&o](const std::string &v) {
			    const size_t dots = v.find("..");
			    const evik::tools::number_range depth{1, 1000};
			    const std::optional<double> a =
				    dots == std::string::npos
					    ? std::nullopt
					    : evik::tools::parse_number(v.substr(0, dots), depth);
			    const std::optional<double> b =
				    dots == std::string::npos
					    ? std::nullopt
					    : evik::tools::parse_number(v.substr(dots + 2), depth);
			    if (!a || !b || *a > *b)
				    throw usage_error("--sweep: '" + v +
						      "' is not START..END with 1 <= START <= END "
						      "<= 1000");
			    o.sweep_start = unsigned(*a);
			    o.sweep_end = unsigned(*b);
		    }},
		   {"wav", "FILE",
		    "write what a listener would have heard of a G.711\n"
		    "stream (PCMU or PCMA) as an 8 kHz mono WAV, with\n"
		    "silence where nothing played; with several\n"
		    "streams one file each, the stream's index before\n"
		    "the extension (call.2.wav)",
		    [&o](const std::string &v) { o.wav_path = v; }},
		   {"plot", "FILE.svg",
		    "draw each stream's transit-time variation, the\n"
		    "buffer depth at each tick and marks for late\n"
		    "packets and for ticks that played nothing, one\n"
		    "panel per stream on one time axis, as an SVG\n"
		    "picture",
		    [&o](const std::string &v) { o.plot_path = v; }},
		   {"plc", "",
		    "score the listener as concealing lost packets\n"
		    "(G.711 Bpl 25.1 instead of 4.3)",
		    [&o](const std::string &) { o.plc = true; }}});
	add_group(defs, "Output",
		  {{"json", "",
		    "machine-readable output, one JSON object per line:\n"
		    "each decoded frame (frame, time, link, src, sport,\n"
		    "dst, dport, proto, len, payload in hex), then the\n"
		    "summary with the stream table; with a mode, that\n"
		    "mode's report",
		    [&o](const std::string &) { o.json = true; }},
		   {"absolute-time", "",
		    "capture times (seconds since 1970) in the frame\n"
		    "lines and the trace instead of times from the\n"
		    "first frame",
		    [&o](const std::string &) { o.absolute_time = true; }}});
	return defs;
}

bool parse_options(int argc, char **argv, options &opts, std::string &error)
{
	try {
		const std::vector<std::string> args(argv + 1, argv + argc);
		const evik::tools::command_line cl =
			evik::tools::parse_command_line(args, option_defs(opts), wording);
		opts.help = cl.help;
		if (cl.help)
			return true;
		if (cl.operands.size() != 1) {
			error = cl.operands.empty() ? "no capture file given"
						    : "more than one capture file given";
			return false;
		}
		opts.capture = cl.operands[0];
		return check_combination(opts, cl, error);
	} catch (const evik::tools::usage_error &e) {
		error = e.what();
		return false;
	}
}

int run(int argc, char **argv, FILE *out, FILE *err)
{
	options opts;
	std::string error;
	if (!parse_options(argc, argv, opts, error)) {
		evik::tools::print_usage_error(err, program_name, error);
		return exit_usage;
	}
	if (opts.help) {
		print_help(out);
		return exit_ok;
	}

	capture cap;
	if (!cap.open(opts.capture, error)) {
		print_error(err, error);
		return exit_failure;
	}
	switch (opts.mode) {
	case run_mode::summary:
		return run_summary(opts, cap, out, err);
	case run_mode::replay:
		return run_replay(opts, cap, out, err);
	case run_mode::jitter_buffer:
		return run_jitter_buffer(opts, cap, out, err);
	}
	return exit_failure;
}

} // namespace evik::pcap
