/* Command-line parsing, help, and the default mode: the summary of a
 * capture, or its decoded frames as JSON lines. */
#include "tool.hpp"

#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "tools/common/text.hpp"

namespace {

using evik::pcap::options;
using evik::pcap::run_mode;

constexpr const char help_text[] =
	"Usage: evik-pcap-test [options] CAPTURE\n"
	"\n"
	"Reads a pcap or pcapng capture of Ethernet or Linux cooked-capture frames\n"
	"and walks each frame through IPv4 to its UDP or TCP payload. By default it\n"
	"prints a summary: frames read, frames decoded to a payload, frames skipped\n"
	"by reason, and counts per link, network and transport protocol.\n"
	"CAPTURE is a file name, or - for standard input.\n"
	"\n"
	"Frames are skipped for these reasons:\n"
	"  link-short, net-short, trans-short, payload-short\n"
	"                       the capture holds fewer bytes than that layer needs\n"
	"                       (the snapshot length cut the frame, say)\n"
	"  net-unknown          not IPv4: IPv6, a VLAN tag, ARP, ...\n"
	"  net-bad-header, trans-bad-header\n"
	"                       a header length below its minimum, or beyond the\n"
	"                       length the IPv4 header declares\n"
	"  net-fragment         an IPv4 fragment\n"
	"  trans-unknown        neither UDP nor TCP\n"
	"  no-payload           a TCP segment without data (SYN, FIN, RST, or no PSH)\n"
	"\n"
	"Modes:\n"
	"  --replay HOST:PORT   send each UDP payload as one datagram to HOST:PORT\n"
	"                       (numeric IPv4 address, or [IPv6]:PORT) at the pace\n"
	"                       of the capture, then print the count sent\n"
	"  --jitter-buffer      play one RTP stream (the first one seen, or the one\n"
	"                       on --port) through a jitter buffer, with the capture\n"
	"                       times as its clock and one output tick per quantum\n"
	"                       from the first packet on; then print its twenty\n"
	"                       counters, the reception-report record, the\n"
	"                       interarrival jitter and the packets lost\n"
	"\n"
	"Selection:\n"
	"  --port PORT          only frames from or to this UDP or TCP port\n"
	"  --proto udp|tcp      only frames of this transport protocol\n"
	"\n"
	"Replay:\n"
	"  --speed FACTOR       go FACTOR times faster than captured (default 1)\n"
	"\n"
	"Jitter buffer:\n"
	"  --config FILE        jitter buffer configuration commands, one per line:\n"
	"                       buffer-depth START HIWAT, thinning-interval N,\n"
	"                       max-future-sec S, start-min-delta MS,\n"
	"                       start-max-delta MS, underrun-extension N,\n"
	"                       marker-handling handover|ignore, and \"no\" before\n"
	"                       the start-min-delta, start-max-delta and\n"
	"                       underrun-extension words; lines starting with ! are\n"
	"                       comments. Defaults: buffer-depth 2 4,\n"
	"                       thinning-interval 17, max-future-sec 10,\n"
	"                       marker-handling ignore, the others off\n"
	"  --clock-khz N        RTP clock rate in kHz (default 8)\n"
	"  --quantum-ms N       media per packet and per output tick in ms (default 20)\n"
	"  --trace              one line per output tick (sequence number and\n"
	"                       timestamp played, gap, or nothing) and one per change\n"
	"                       of the jitter buffer's state; an idle run of more\n"
	"                       than a minute with nothing to play is one line\n"
	"\n"
	"Output:\n"
	"  --json               machine-readable output, one JSON object per line:\n"
	"                       each decoded frame (frame, time, link, src, sport,\n"
	"                       dst, dport, proto, len, payload in hex), then the\n"
	"                       summary; with a mode, that mode's report\n"
	"  -h, --help           show this text\n"
	"\n"
	"Exit status: 0 on success; 1 when the capture or the configuration file\n"
	"cannot be read or used (an unsupported link type, no RTP stream, a refused\n"
	"command) or a datagram could not be sent; 2 for bad options.\n";

bool takes_value(std::string_view name)
{
	static constexpr std::string_view with_value[] = {
		"--port",   "--proto",     "--replay",     "--speed",
		"--config", "--clock-khz", "--quantum-ms",
	};
	for (std::string_view n : with_value) {
		if (n == name)
			return true;
	}
	return false;
}

/* Applies one option with its value (empty for a flag). */
bool apply_option(options &o, const std::string &name, const std::string &value, std::string &error)
{
	using evik::tools::parse_decimal;
	if (name == "--help" || name == "-h") {
		o.help = true;
	} else if (name == "--json") {
		o.json = true;
	} else if (name == "--trace") {
		o.trace = true;
	} else if (name == "--jitter-buffer") {
		if (o.mode == run_mode::replay) {
			error = "--jitter-buffer and --replay cannot be combined";
			return false;
		}
		o.mode = run_mode::jitter_buffer;
	} else if (name == "--replay") {
		if (o.mode == run_mode::jitter_buffer) {
			error = "--jitter-buffer and --replay cannot be combined";
			return false;
		}
		o.mode = run_mode::replay;
		o.replay_to = value;
		if (evik_sockaddr_from_str(&o.replay_addr, value.c_str()) != 0) {
			error = "--replay: '" + value +
				"' is not HOST:PORT with a numeric address (or [IPv6]:PORT)";
			return false;
		}
		if (evik_sockaddr_port(&o.replay_addr) == 0) {
			error = "--replay: '" + value +
				"' has port 0, which nothing can be sent to";
			return false;
		}
	} else if (name == "--port") {
		const auto n = parse_decimal(value, 0, 65535);
		if (!n) {
			error = "--port: '" + value + "' is not a port number (0 to 65535)";
			return false;
		}
		o.sel.port = int(*n);
	} else if (name == "--proto") {
		if (value == "udp") {
			o.sel.proto = IPPROTO_UDP;
		} else if (value == "tcp") {
			o.sel.proto = IPPROTO_TCP;
		} else {
			error = "--proto: '" + value + "' is neither udp nor tcp";
			return false;
		}
	} else if (name == "--speed") {
		const auto f = evik::tools::parse_real(value);
		if (!f || *f <= 0) {
			error = "--speed: '" + value + "' is not a positive factor";
			return false;
		}
		o.speed = *f;
	} else if (name == "--config") {
		o.config_path = value;
	} else if (name == "--clock-khz") {
		const auto n = parse_decimal(value, 1, 65535);
		if (!n) {
			error = "--clock-khz: '" + value + "' is not a clock rate (1 to 65535 kHz)";
			return false;
		}
		o.clock_khz = unsigned(*n);
	} else if (name == "--quantum-ms") {
		const auto n = parse_decimal(value, 1, 1000);
		if (!n) {
			error = "--quantum-ms: '" + value + "' is not a quantum (1 to 1000 ms)";
			return false;
		}
		o.quantum_ms = unsigned(*n);
	} else {
		error = "unknown option '" + name + "'";
		return false;
	}
	return true;
}

bool seen(const std::vector<std::string> &names, std::string_view name)
{
	for (const std::string &n : names) {
		if (n == name)
			return true;
	}
	return false;
}

/* Options that belong to one mode make no sense without it. */
bool check_combination(const options &o, const std::vector<std::string> &given, std::string &error)
{
	const bool jb = o.mode == run_mode::jitter_buffer;
	if (!jb) {
		for (const char *name : {"--trace", "--config", "--clock-khz", "--quantum-ms"}) {
			if (seen(given, name)) {
				error = std::string(name) + " needs --jitter-buffer";
				return false;
			}
		}
	}
	if (o.mode != run_mode::replay && seen(given, "--speed")) {
		error = "--speed needs --replay";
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
	auto on_frame = [&](const decoded_frame &f) {
		if (opts.json)
			print_frame_json(out, f);
	};
	const bool ok = scan(cap, opts.sel, counts, on_frame, error);
	if (opts.json)
		print_summary_json(out, opts.capture, cap.link_type(), counts, opts.sel.active());
	else
		print_summary(out, opts.capture, cap.link_type(), counts, opts.sel.active());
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
	fprintf(err, "%s: %s\n", program_name, message.c_str());
}

void print_help(FILE *out)
{
	fputs(help_text, out);
}

bool parse_options(int argc, char **argv, options &opts, std::string &error)
{
	std::vector<std::string> positional;
	std::vector<std::string> given;
	bool options_done = false;
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		if (options_done || arg.size() < 2 || arg[0] != '-') {
			positional.push_back(arg);
			continue;
		}
		if (arg == "--") {
			options_done = true;
			continue;
		}
		std::string name = arg;
		std::string value;
		const size_t eq = arg.find('=');
		const bool inline_value = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
		if (inline_value) {
			name = arg.substr(0, eq);
			value = arg.substr(eq + 1);
		}
		if (takes_value(name)) {
			if (!inline_value) {
				if (i + 1 >= argc) {
					error = name + " needs a value";
					return false;
				}
				value = argv[++i];
			}
		} else if (inline_value) {
			error = "option '" + name + "' takes no value";
			return false;
		}
		if (!apply_option(opts, name, value, error))
			return false;
		given.push_back(name);
	}
	if (opts.help)
		return true;
	if (positional.size() != 1) {
		error = positional.empty() ? "no capture file given"
					   : "more than one capture file given";
		return false;
	}
	opts.capture = positional[0];
	return check_combination(opts, given, error);
}

int run(int argc, char **argv, FILE *out, FILE *err)
{
	options opts;
	std::string error;
	if (!parse_options(argc, argv, opts, error)) {
		print_error(err, error);
		fprintf(err, "Try '%s --help' for more information.\n", program_name);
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
