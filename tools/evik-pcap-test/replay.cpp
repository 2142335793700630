/* --replay: every UDP payload of the capture (or of the streams a stream
 * selection keeps, found in a first reading) goes out as one datagram to
 * the given address, at the capture's own pace or a multiple of it, from an
 * ephemeral port or from the address --from names. */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include <evikworks/core/socket.h>

#include "report.hpp"
#include "tool.hpp"

namespace {

using evik::pcap::decoded_frame;

using evik::pcap::ns_per_sec;
using evik::pcap::time_ns;

/* How often the progress line is redrawn on a terminal. */
constexpr int64_t progress_interval_ns = 100000000;

int64_t to_ns(const timespec &t)
{
	return int64_t(t.tv_sec) * ns_per_sec + t.tv_nsec;
}

int64_t now_ns()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return to_ns(t);
}

/* Holds each datagram back until its place in the capture, scaled by the
 * speed factor, has come in real time. Frames stamped earlier than the
 * first one (a merged capture) go at once. */
class pacer {
public:
	explicit pacer(double speed) : speed_(speed) {}

	void wait_for(const timeval &ts)
	{
		if (!started_) {
			started_ = true;
			first_ns_ = time_ns(ts);
			start_ns_ = now_ns();
			return;
		}
		/* A small factor stretches a long capture beyond what 64-bit
		 * nanoseconds hold: such a wait is held at 2^62 ns (146 years). */
		constexpr double max_offset = double(int64_t(1) << 62);
		const double scaled = double(time_ns(ts) - first_ns_) / speed_;
		if (scaled <= 0)
			return;
		const int64_t offset = int64_t(std::min(scaled, max_offset));
		const int64_t due = start_ns_ + offset;
		const timespec target{time_t(due / ns_per_sec), long(due % ns_per_sec)};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
		}
	}

	/* Capture seconds since the first datagram. */
	double capture_elapsed(const timeval &ts) const
	{
		return double(time_ns(ts) - first_ns_) / double(ns_per_sec);
	}

private:
	double speed_;
	bool started_ = false;
	int64_t first_ns_ = 0;
	int64_t start_ns_ = 0;
};

socklen_t addr_len(const evik_sockaddr &a)
{
	return a.u.sa.sa_family == AF_INET6 ? sizeof(a.u.sin6) : sizeof(a.u.sin);
}

} // namespace

namespace evik::pcap {

int run_replay(const options &opts, capture &first, FILE *out, FILE *err)
{
	std::string error;
	/* With a stream selection, a first reading finds the streams to send. */
	std::set<stream_key> chosen;
	capture again;
	capture *source = &first;
	if (opts.streams.active()) {
		selection udp = opts.sel;
		udp.proto = IPPROTO_UDP;
		stream_table table((opts.clock_khz != 0 ? opts.clock_khz : 8) * 1000);
		capture_counts counts;
		auto add = [&](const decoded_frame &f) { table.add(f.walk, time_ns(f.ts)); };
		if (!first.keep_for_rereading(error) || !scan(first, udp, counts, add, error) ||
		    !first.reopen(again, error)) {
			print_error(err, opts.capture + ": " + error);
			return exit_failure;
		}
		for (const stream_figures &s : table.streams()) {
			if (opts.streams.keeps(s))
				chosen.insert(s.key);
		}
		if (chosen.empty()) {
			print_error(err, opts.capture +
						 ": no RTP stream of the selection in the capture");
			return exit_failure;
		}
		source = &again;
	}

	const evik_sockaddr &to = opts.replay_addr;
	const bool bound = !opts.replay_from.empty();
	const int fd =
		evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, bound ? &opts.from_addr : nullptr, &to,
				   bound ? EVIK_SOCK_F_BIND : 0);
	if (fd < 0) {
		if (bound)
			print_error(err, "--from " + opts.replay_from +
						 ": cannot send from there: " +
						 (fd == -EADDRINUSE
							  ? std::string("the address is in use")
							  : std::string(strerror(-fd))));
		else
			print_error(err, "--replay: cannot open a UDP socket: " +
						 std::string(strerror(-fd)));
		return exit_failure;
	}

	selection sel = opts.sel;
	sel.proto = IPPROTO_UDP;
	const bool progress = isatty(fileno(err)) == 1;
	pacer pace(opts.speed);
	uint64_t payloads = 0, sent = 0, failed = 0;
	int64_t last_progress = 0;
	timeval last_ts{};
	bool line_open = false; /* the progress line on err waits for its newline */
	capture_counts counts;

	auto draw_progress = [&](const timeval &ts) {
		fprintf(err, "\rsent %" PRIu64 " datagrams, capture time +%.3f s", sent,
			pace.capture_elapsed(ts));
		fflush(err);
		line_open = true;
	};

	auto on_frame = [&](const decoded_frame &f) {
		if (!chosen.empty()) {
			const std::optional<stream_key> key = rtp_stream_of(f.walk);
			if (!key || chosen.count(*key) == 0)
				return;
		}
		payloads++;
		pace.wait_for(f.ts);
		const ssize_t n = sendto(fd, f.walk.payload.data(), f.walk.payload.size(), 0,
					 &to.u.sa, addr_len(to));
		if (n == ssize_t(f.walk.payload.size())) {
			sent++;
		} else {
			if (failed == 0) {
				if (line_open)
					fputs("\n", err);
				line_open = false;
				print_error(err, "send to " + opts.replay_to + " (frame " +
							 std::to_string(f.index) + "): " +
							 strerror(n < 0 ? errno : EMSGSIZE));
			}
			failed++;
		}
		last_ts = f.ts;
		if (progress) {
			const int64_t now = now_ns();
			if (now - last_progress >= progress_interval_ns) {
				last_progress = now;
				draw_progress(f.ts);
			}
		}
	};
	const bool ok = scan(*source, sel, counts, on_frame, error);
	close(fd);
	/* The line ends with the final count, not the last one drawn. */
	if (progress && last_progress != 0) {
		draw_progress(last_ts);
		fputs("\n", err);
	}

	/* The text says the counts in a sentence. */
	report_node rep;
	rep.section("replay")
		.add("to", opts.replay_to)
		.add("payloads", int64_t(payloads))
		.add("sent", int64_t(sent))
		.add("failed", int64_t(failed))
		.label("")
		.text_value(failed == 0 ? "sent " + std::to_string(sent) + " datagrams to " +
						  opts.replay_to
					: "sent " + std::to_string(sent) + " of " +
						  std::to_string(payloads) + " datagrams to " +
						  opts.replay_to + "; " + std::to_string(failed) +
						  " failed");
	fputs((opts.json ? report_json(rep, json_form) : report_text(rep)).c_str(), out);
	if (!ok) {
		print_error(err, opts.capture + ": " + error);
		return exit_failure;
	}
	return failed == 0 ? exit_ok : exit_failure;
}

} // namespace evik::pcap
