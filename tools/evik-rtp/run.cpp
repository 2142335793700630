/* `evik-rtp run`'s call loop on the real clock: one quantum timer scheduled at
 * absolute times, so that the quanta do not drift, a progress line on a
 * terminal, and the report when the duration is over or a signal came. */
#include "run.hpp"

#include <evikworks/core/clock.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <talloc.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "call_loop.hpp"
#include "config.hpp"
#include "live_stats.hpp"
#include "sdp.hpp"
#include "station.hpp"
#include "stop_signal.hpp"
#include "tools/common/options.hpp"
#include "tools/common/report.hpp"

namespace evik::rtptool {

const char run_usage[] =
	"usage: evik-rtp run --local ADDR:PORT --remote ADDR:PORT [options]\n"
	"\n"
	"One RTP endpoint talking to a peer over UDP (IPv4 \"a.b.c.d:port\" or IPv6\n"
	"\"[addr]:port\", with a scope as \"[fe80::1%eth0]:port\"; RTCP on the next\n"
	"port): sends a WAV file or a tone as G.711 or Opus (--codec) in 20 ms quanta\n"
	"(--ptime), plays what it receives through its jitter buffer, and ends after\n"
	"--duration seconds or at SIGINT, SIGTERM, SIGHUP or SIGQUIT with a report.\n"
	"\n"
	"options:\n";

namespace {

[[noreturn]] void bad_address(const char *option, const std::string &text, const std::string &why)
{
	throw call_error("bad address '" + text + "' for --" + option + ": " + why);
}

/* The interface of a scope ("lo", "eth0", or its number), or 0. */
uint32_t scope_index(const std::string &scope)
{
	if (const unsigned int index = if_nametoindex(scope.c_str()); index != 0)
		return index;
	return uint32_t(evik::tools::parse_number(scope, {1, double(UINT32_MAX)}).value_or(0));
}

/* "a.b.c.d:port" or "[v6]:port", an IPv6 address with a scope as
 * "[fe80::1%eth0]:port". The scope is taken off before the core parses the
 * rest, and becomes the address's scope id. */
evik_sockaddr parse_address(const char *option, const std::string &text, bool rtcp_mux)
{
	std::string plain = text;
	uint32_t scope = 0;
	if (const size_t pct = text.find('%'); pct != std::string::npos) {
		const size_t close = text.find(']', pct);
		if (text[0] != '[' || close == std::string::npos)
			bad_address(option, text, "a scope (%) goes with an IPv6 address in []");
		const std::string name = text.substr(pct + 1, close - pct - 1);
		scope = scope_index(name);
		if (scope == 0)
			bad_address(option, text, "no network interface '" + name + "'");
		plain = text.substr(0, pct) + text.substr(close);
	}
	evik_sockaddr a{};
	if (evik_sockaddr_from_str(&a, plain.c_str()) < 0)
		bad_address(option, text, "expected a.b.c.d:port or [ipv6]:port");
	if (evik_sockaddr_port(&a) == 65535 && !rtcp_mux)
		bad_address(option, text, "port 65535 leaves no next port for RTCP");
	if (a.u.sa.sa_family == AF_INET6) {
		const in6_addr &v6 = a.u.sin6.sin6_addr;
		/* Our IPv6 sockets take IPv6 only: an IPv4 peer is reached over IPv4. */
		if (IN6_IS_ADDR_V4MAPPED(&v6))
			bad_address(option, text,
				    "an IPv4-mapped address does not work on an IPv6-only socket; "
				    "give the IPv4 address as a.b.c.d:port, on both sides");
		if (IN6_IS_ADDR_LINKLOCAL(&v6) && scope == 0)
			bad_address(
				option, text,
				"a link-local address needs its interface, as [fe80::1%eth0]:port");
		a.u.sin6.sin6_scope_id = scope;
	}
	return a;
}

/* The option d that also notes, in given, that the command line said it. */
option_def noted(option_def d, bool &given)
{
	d.apply = [apply = d.apply, &given](const std::string &v) {
		apply(v);
		given = true;
	};
	return d;
}

/* The options that must agree with the codec. */
void check_codec_options(const run_options &o)
{
	if (o.send_codec != codec::opus && o.pt)
		throw usage_error(
			"--pt names Opus's dynamic payload type; G.711 has its own (0 and 8)");
	if (o.send_codec != codec::opus && o.plc)
		throw usage_error("--plc conceals with Opus's decoder: it needs --codec opus");
	if (o.send_codec == codec::opus && !opus_frame_ms_ok(o.ptime_ms))
		throw usage_error("Opus codes no " + std::to_string(o.ptime_ms) +
				  " ms frame: use --ptime 10, 20, 40 or 60");
}

/* Writes the description of our stream for its receiver. */
void write_sdp_file(const run_options &o, const evik_sockaddr &local, const evik_sockaddr &remote)
{
	const auto numeric = [](const evik_sockaddr &a) {
		const std::string t = address_text(a);
		const size_t colon = t.rfind(':');
		std::string host = t.substr(0, colon);
		if (host.size() >= 2 && host.front() == '[')
			host = host.substr(1, host.find_first_of("%]") - 1);
		return host;
	};
	sdp_answer a;
	a.origin_address = numeric(local);
	a.address = numeric(remote);
	a.ipv6 = remote.u.sa.sa_family == AF_INET6;
	a.port = evik_sockaddr_port(&remote);
	a.media = o.send_codec;
	a.payload_type = o.pt.value_or(payload_type(o.send_codec));
	a.ptime_ms = o.ptime_ms;
	a.rtcp_mux = o.rtcp_mux;
	a.sending = !o.mute;
	if (!o.dtmf.empty())
		a.dtmf_pt = o.dtmf_pt;
	const std::string text = write_sdp(a);
	FILE *f = fopen(o.sdp_out.c_str(), "w");
	const bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size();
	const int err = errno;
	if ((f != nullptr && fclose(f) != 0) || !ok)
		throw call_error("cannot write SDP file '" + evik::tools::printable(o.sdp_out) +
				 "': " + std::strerror(ok ? errno : err));
}

uint32_t random_seed()
{
	uint32_t seed = 0;
	if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != ssize_t(sizeof(seed)))
		seed = uint32_t(time(nullptr)) ^ uint32_t(getpid()) << 16;
	return seed;
}

} // namespace

std::vector<option_def> run_option_specs(run_options &o)
{
	return {
		{"local", "ADDR:PORT", "where RTP is bound (RTCP on PORT+1)",
		 [&o](const std::string &v) { o.local = v; }},
		noted({"remote", "ADDR:PORT", "the peer's RTP address (RTCP on PORT+1)",
		       [&o](const std::string &v) { o.remote = v; }},
		      o.given.remote),
		noted({"rtcp-mux", "", "RTCP on the RTP port, both ways (RFC 5761)",
		       [&o](const std::string &) { o.rtcp_mux = true; }},
		      o.given.rtcp_mux),
		{"sdp-in", "FILE",
		 "the peer's SDP offer: its address and port, codec, payload\n"
		 "type, ptime and rtcp-mux, where no option says otherwise",
		 [&o](const std::string &v) {
			 if (v.empty())
				 throw usage_error("option '--sdp-in' wants a file name");
			 o.sdp_in = v;
		 }},
		{"sdp-out", "FILE", "write the SDP a receiver of our stream needs",
		 [&o](const std::string &v) {
			 if (v.empty())
				 throw usage_error("option '--sdp-out' wants a file name");
			 o.sdp_out = v;
		 }},
		{"latch", "",
		 "without --remote: the source of the first RTP that comes\nbecomes the remote "
		 "(whoever sends first is taken)",
		 [&o](const std::string &) { o.latch = true; }},
		{"send", "FILE",
		 "audio file to send (converted to mono at the codec's rate);\ndefault a tone",
		 [&o](const std::string &v) { o.send = v; }},
		{"loop", "", "send the file again and again instead of once",
		 [&o](const std::string &) { o.loop = true; }},
		number_option("tone", "HZ",
			      "frequency of the tone sent without --send,\n{range} (default 440)",
			      real_range(20, 3900), [&o](double v) { o.tone_hz = v; }),
		{"mute", "", "send no media, only receiver reports",
		 [&o](const std::string &) { o.mute = true; }},
		noted(codec_option(o.send_codec), o.given.codec),
		noted(number_option("pt", "N",
				    "payload type of Opus, sent and played, {range}\n(default 111)",
				    whole_range(96, 127), [&o](double v) { o.pt = uint8_t(v); }),
		      o.given.pt),
		{"plc", "", "fill gaps with Opus's loss concealment instead of silence",
		 [&o](const std::string &) { o.plc = true; }},
		noted(ptime_option(o.ptime_ms), o.given.ptime),
		{"dtmf", "DIGITS",
		 "send these digits (0-9, *, #, A-D) as telephone events,\n"
		 "100 ms each with 100 ms between",
		 [&o](const std::string &v) {
			 if (const std::string why = check_dtmf_digits(v); !why.empty())
				 throw usage_error(why);
			 if (v.size() > 256)
				 throw usage_error("option '--dtmf' takes at most 256 digits");
			 o.dtmf = v;
		 }},
		number_option("dtmf-at", "SECONDS",
			      "when the first digit goes, {range} (default 1)",
			      real_range(0.0, 86400.0), [&o](double v) { o.dtmf_at_s = v; }),
		noted(number_option("dtmf-pt", "N",
				    "payload type of telephone events, sent and taken,\n{range} "
				    "(default 101)",
				    whole_range(96, 127),
				    [&o](double v) { o.dtmf_pt = uint8_t(v); }),
		      o.given.dtmf_pt),
		{"record", "FILE",
		 "record the playout as a WAV file (silence where nothing played)",
		 [&o](const std::string &v) {
			 if (v.empty())
				 throw usage_error("option '--record' wants a file name");
			 o.record = v;
		 }},
		record_rate_option(o.record_rate_hz, "the recording"),
		number_option("duration", "SECONDS",
			      "stop after this long, {range}\n(default: at a signal)",
			      real_range(0.02, 86400.0 * 365),
			      [&o](double v) { o.duration_s = v; }),
		{"config", "FILE", "jitter-buffer commands (buffer-depth, ...), one per line",
		 [&o](const std::string &v) { o.config = v; }},
		{"cname", "TEXT", "SDES CNAME (default evik-rtp@ and the local address)",
		 [&o](const std::string &v) {
			 if (v.empty() || v.size() > 255)
				 throw usage_error("option '--cname' wants 1 to 255 bytes");
			 o.cname = v;
		 }},
		number_option("sr-interval", "N",
			      "an RTCP report every N quanta, {range};\n0 = none (default 50)",
			      whole_range(0, 65535),
			      [&o](double v) { o.sr_interval = unsigned(v); }),
		number_option("dscp", "N", "DSCP of the packets sent, {range} (default 0)",
			      whole_range(0, 63), [&o](double v) { o.dscp = unsigned(v); }),
		number_option("stats", "SECONDS",
			      "a line of live figures this often, {range}; with --json\n"
			      "each a JSON object, the report last",
			      real_range(0.1, 3600.0), [&o](double v) { o.stats_s = v; }),
		{"json", "", "print the report as one JSON document",
		 [&o](const std::string &) { o.json = true; }},
	};
}

void check_run_options(const run_options &o)
{
	if (o.local.empty())
		throw usage_error("--local ADDR:PORT is required");
	if (o.remote.empty() && !o.latch && o.sdp_in.empty())
		throw usage_error("--remote ADDR:PORT is required (or --latch, or --sdp-in)");
	if (!o.send.empty() && o.mute)
		throw usage_error("--send and --mute exclude each other");
	/* With an offer, the codec may come from it: checked once it is read. */
	if (o.sdp_in.empty())
		check_codec_options(o);
	if (!o.dtmf.empty() && o.mute)
		throw usage_error("--dtmf sends in the media stream: it does not go with --mute");
	if (o.record_rate_hz != 0 && o.record.empty())
		throw usage_error("--record-rate sets the rate of the --record file: it needs "
				  "--record");
	if (!o.sdp_out.empty() && o.remote.empty() && o.sdp_in.empty())
		throw usage_error("--sdp-out describes where our RTP goes: it needs --remote or "
				  "--sdp-in");
}

run_options with_offer(const run_options &given)
{
	run_options o = given;
	if (o.sdp_in.empty())
		return o;
	const sdp_offer offer = read_sdp_file(o.sdp_in);
	if (!o.given.remote)
		o.remote = offer.address;
	if (!o.given.codec) {
		o.send_codec = offer.media;
		if (offer.media == codec::opus && !o.given.pt)
			o.pt = offer.payload_type;
	}
	if (!o.given.ptime && offer.ptime_ms != 0)
		o.ptime_ms = offer.ptime_ms;
	if (!o.given.rtcp_mux)
		o.rtcp_mux = offer.rtcp_mux;
	if (!o.given.dtmf_pt && offer.dtmf_pt)
		o.dtmf_pt = *offer.dtmf_pt;
	check_codec_options(o);
	return o;
}

int run_call(const run_options &given, FILE *out)
{
	const run_options o = with_offer(given);
	const evik_sockaddr local = parse_address("local", o.local, o.rtcp_mux);
	/* Latching without a remote: the first RTP to come names it. */
	const bool remote_given = !o.remote.empty();
	evik_sockaddr remote{};
	if (remote_given) {
		remote = parse_address("remote", o.remote, o.rtcp_mux);
		/* One socket per direction and family: a remote of the other
		 * family could never be sent to. */
		if (local.u.sa.sa_family != remote.u.sa.sa_family)
			throw call_error("--local and --remote must both be IPv4 or both IPv6");
		if (evik_sockaddr_port(&remote) == 0)
			throw call_error("bad address '" + o.remote + "' for --remote: port 0");
	}

	const talloc_context ctx = make_talloc_context("evik-rtp run");
	const evik_kvjit_config *cfg = make_kvjit_config(ctx.get(), o.config);
	/* Opened now, so that a file that is not audio is refused before the call. */
	std::unique_ptr<media_source> file;
	if (!o.send.empty())
		file = make_file_source(o.send, o.loop, codec_rate(o.send_codec));

	srandom(random_seed());
	station_setup setup;
	setup.ptime_ms = o.ptime_ms;
	setup.send_codec = o.send_codec;
	setup.payload_type = o.pt.value_or(payload_type(o.send_codec));
	setup.plc = o.plc;
	setup.dtmf_pt = o.dtmf_pt;
	setup.dtmf_digits = o.dtmf;
	setup.dtmf_at_quantum = uint64_t(o.dtmf_at_s * 1000.0 / o.ptime_ms + 0.5);
	setup.cname = o.cname.empty() ? "evik-rtp@" + address_text(local) : o.cname;
	setup.sr_interval = o.mute ? 0 : o.sr_interval;
	setup.rr_interval = o.mute ? o.sr_interval : 0;
	setup.kvjit = cfg;
	setup.rtcp_mux = o.rtcp_mux;
	setup.latch = o.latch;
	report_node rep;
	std::string summary;
	std::string remote_text;
	bool recording_ok = true;
	{
		station st(ctx.get(), setup);
		/* From here on a signal ends the call with its report; the
		 * recording file appearing shows that the handlers are in place. */
		const stop_signals stop;
		st.bind(local);
		if (remote_given)
			st.set_remote(remote);
		if (!o.sdp_out.empty())
			write_sdp_file(o, st.local_address(), remote);
		if (o.dscp != 0) {
			if (const int rc = evik_kvrtp_set_dscp(st.endpoint(), uint8_t(o.dscp));
			    rc < 0)
				throw call_error("cannot set DSCP " + std::to_string(o.dscp) +
						 ": " + std::strerror(-rc));
		}
		if (!o.mute) {
			if (o.send.empty())
				st.set_source(
					make_tone_source(o.tone_hz, codec_rate(o.send_codec)));
			else
				st.set_source(std::move(file));
		}
		if (!o.record.empty())
			st.record_to(o.record, o.record_rate_hz);

		const auto total = (unsigned long)(o.duration_s * 1000.0 / o.ptime_ms + 0.5);
		int stop_sig = 0;
		{
			call_loop loop(st, o.ptime_ms, total, isatty(fileno(stderr)) != 0);
			live_stats live(o.json);
			if (o.stats_s > 0)
				loop.every(
					std::max(1ul,
						 (unsigned long)(o.stats_s * 1000.0 / o.ptime_ms +
								 0.5)),
					[&](unsigned long quanta) {
						const std::string line = live.line(
							double(quanta) * o.ptime_ms / 1000.0, st);
						fprintf(out, "%s\n", line.c_str());
						fflush(out);
					});
			stop_sig = loop.run(stop);
		}
		/* Goodbye, with a last report: the peer learns our final count
		 * and that the call is over. */
		st.say_goodbye(stop_sig == 0
				       ? std::string("end of call")
				       : std::string("stopped by ") + stopped_by_text(stop_sig));
		recording_ok = st.finish();

		report_node &set = rep.section("settings");
		/* The address bound: the port the kernel chose for port 0, and
		 * the scope given, which the kernel shows only for link-local
		 * addresses. */
		evik_sockaddr bound = st.local_address();
		if (bound.u.sa.sa_family == AF_INET6 && bound.u.sin6.sin6_scope_id == 0)
			bound.u.sin6.sin6_scope_id = local.u.sin6.sin6_scope_id;
		set.add("local", address_text(bound));
		/* The remote set, or learned by latching. */
		evik_sockaddr peer{};
		const bool has_remote = evik_kvrtp_get_remote(st.endpoint(), &peer) == 0;
		remote_text = has_remote ? address_text(peer) : std::string("none");
		set.add("remote", remote_text);
		set.add_flag("rtcp_mux", o.rtcp_mux);
		set.add_flag("latch", o.latch);
		set.add("codec", codec_name(o.send_codec));
		set.add("payload_type", int64_t(setup.payload_type));
		set.add_flag("plc", o.plc);
		set.add("dtmf_pt", int64_t(o.dtmf_pt));
		set.add("dtmf_sent", o.dtmf.empty() ? std::string("none") : o.dtmf);
		set.add("ptime_ms", int64_t(o.ptime_ms));
		set.add("source", o.mute ? std::string("none") : st.source()->describe());
		set.add("recording", o.record.empty() ? std::string("none") : o.record);
		set.add("cname", setup.cname);
		set.add("sr_interval", int64_t(o.sr_interval));
		set.add("duration_s", o.duration_s, 2);
		set.add("stopped_by", stopped_by_text(stop_sig));
		describe_kvjit_config(set.section("jitter_buffer"), cfg);
		st.describe(rep);
		summary = "Sent " +
			  std::to_string(evik_kvrtp_get_stats(st.endpoint())->tx_rtp_pkt) +
			  " packets; the peer's reports say " + st.peer_report_summary() +
			  ".\nHeard: " + st.playout_summary() + "; " + st.loss_summary() + ".\n";
		if (const std::string rec = st.recording_summary(); !rec.empty())
			summary += rec + "\n";
		if (const std::string interval = st.interval_summary(); !interval.empty())
			summary += interval + "\n";
	}
	if (o.json) {
		const std::string doc = report_json(rep);
		/* After JSON Lines, the report is a line too. */
		fputs(o.stats_s > 0 ? one_line_json(doc).c_str() : doc.c_str(), out);
	} else {
		fprintf(out, "evik-rtp run: %s <-> %s%s\n%s\n", o.local.c_str(),
			remote_given ? o.remote.c_str() : remote_text.c_str(),
			remote_given ? ""
				     : (remote_text == "none" ? " (nothing came to latch on)"
							      : " (latched)"),
			summary.c_str());
		fputs(report_text(rep).c_str(), out);
	}
	/* The call went on without its recording; the status still says it is missing. */
	return recording_ok ? 0 : 1;
}

} // namespace evik::rtptool
