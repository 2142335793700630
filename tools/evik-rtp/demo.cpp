/* The demo call: A and B on loopback sockets, the impairment stage between
 * them holding A's RTP until its release time, and two quantum timers half
 * a quantum apart. On the simulated clock the loop jumps from one due time to
 * the next, so the call takes no longer than its work and a seed always
 * gives the same report. */
#include "demo.hpp"

#include <evikworks/core/clock.h>
#include <evikworks/core/iofd.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>
#include <poll.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "call_loop.hpp"
#include "config.hpp"
#include "live_stats.hpp"
#include "station.hpp"
#include "stop_signal.hpp"
#include "tools/common/report.hpp"
#include "tools/common/sim_clock.hpp"

namespace evik::rtptool {

const char demo_usage[] =
	"usage: evik-rtp demo [options]\n"
	"\n"
	"Two endpoints in one process on loopback UDP: A sends a tone as G.711 in\n"
	"20 ms quanta (--ptime) through an impairment stage (delay, jitter, loss,\n"
	"reordering, duplication, a restart of A's timestamps) to B, which plays it\n"
	"out through its jitter buffer into a WAV file and sends receiver reports\n"
	"back. Runs on the simulated clock unless --realtime is given, and ends with\n"
	"a report, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT stop it early.\n"
	"\n"
	"options:\n";

namespace {

constexpr int64_t ns_per_ms = 1000000;
/* Quanta B plays on after A has stopped, at most, to empty its buffer. */
constexpr unsigned int max_tail_quanta = 250;
/* Where the simulated clocks start: a fixed moment, so that timestamps
 * and reports are the same on every run. */
constexpr time_t sim_monotonic_start = 100000;
constexpr time_t sim_realtime_start = 1767225600; /* 2026-01-01 00:00:00 UTC */
/* Real time granted to the kernel to deliver the datagrams of one simulated
 * instant, in polls of settle_poll_ms. */
constexpr int settle_poll_ms = 50;
constexpr int settle_polls = 40;

using evik::tools::simulated_clock;

/* The network between A and B: two sockets on 127.0.0.1 (RTP, and RTCP on
 * the next port) that both endpoints take for their peer. RTP from A goes
 * through the impairment model and waits for its release time; RTCP both
 * ways and anything from B is passed on at once. */
class impairment_stage {
public:
	impairment_stage(void *ctx, const impairment_settings &settings, uint64_t seed)
	    : model_(settings, seed)
	{
		evik_timer_setup(&timer_, release_cb, this);
		open_pair(ctx);
	}
	~impairment_stage()
	{
		evik_timer_del(&timer_);
		for (auto &p : pending_)
			msgb_free(p.second);
		evik_iofd_free(rtp_);
		evik_iofd_free(rtcp_);
	}
	impairment_stage(const impairment_stage &) = delete;
	impairment_stage &operator=(const impairment_stage &) = delete;

	const evik_sockaddr &address() const { return rtp_addr_; }
	void connect(const evik_sockaddr &a_rtp, const evik_sockaddr &b_rtp)
	{
		a_rtp_ = a_rtp;
		b_rtp_ = b_rtp;
		a_rtcp_ = plus_one(a_rtp);
		b_rtcp_ = plus_one(b_rtp);
	}
	bool idle() const { return pending_.empty(); }
	/* Forwards at once everything still held back: the call ends early,
	 * and what is on the way arrives now. From here on the stage holds
	 * nothing back: what A sent just before the end and the stage reads
	 * only later goes on as soon as it is judged, instead of waiting
	 * behind a timer for a release that comes after the last report. */
	void release_all()
	{
		draining_ = true;
		release_until(std::numeric_limits<int64_t>::max());
		evik_timer_del(&timer_);
	}
	const impairment_model &model() const { return model_; }
	int rtp_fd() const { return evik_iofd_get_fd(rtp_); }
	int rtcp_fd() const { return evik_iofd_get_fd(rtcp_); }

	/* Datagrams counted in and out, for the demo to know when every
	 * datagram of a simulated instant has been delivered. */
	uint64_t from_a = 0, from_b = 0, to_a = 0, to_b = 0;
	uint32_t foreign = 0;     /* datagrams from neither endpoint, dropped */
	uint32_t send_errors = 0; /* forwarding sends that failed */

private:
	static evik_sockaddr plus_one(const evik_sockaddr &a)
	{
		evik_sockaddr out = a;
		out.u.sin.sin_port = htons(uint16_t(evik_sockaddr_port(&a) + 1));
		return out;
	}

	/* fd in an I/O object of ours, or null with fd closed. */
	evik_io_fd *attach(void *ctx, int fd, const char *name)
	{
		static const evik_io_ops ops = {dgram_rx};
		evik_io_fd *iofd =
			evik_iofd_setup(ctx, -1, name, EVIK_IO_FD_MODE_RECVFROM_SENDTO, &ops, this);
		if (iofd != nullptr && evik_iofd_register(iofd, fd) == 0)
			return iofd;
		evik_iofd_free(iofd);
		close(fd);
		return nullptr;
	}

	void open_pair(void *ctx)
	{
		evik_sockaddr any{};
		any.u.sin.sin_family = AF_INET;
		any.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		constexpr unsigned int flags = EVIK_SOCK_F_BIND | EVIK_SOCK_F_NONBLOCK;
		for (int attempt = 0; attempt < 16; attempt++) {
			const int fd1 =
				evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, &any, nullptr, flags);
			if (fd1 < 0)
				throw call_error(
					std::string("cannot open the impairment stage's socket: ") +
					std::strerror(-fd1));
			evik_sock_get_local(fd1, &rtp_addr_);
			const evik_sockaddr next = plus_one(rtp_addr_);
			const int fd2 =
				evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, &next, nullptr, flags);
			if (fd2 < 0) {
				close(fd1);
				continue;
			}
			rtp_ = attach(ctx, fd1, "impairment rtp");
			rtcp_ = attach(ctx, fd2, "impairment rtcp");
			if (rtp_ == nullptr || rtcp_ == nullptr) {
				evik_iofd_free(rtp_);
				evik_iofd_free(rtcp_);
				rtp_ = rtcp_ = nullptr;
				throw call_error("cannot set up the impairment stage's sockets");
			}
			return;
		}
		throw call_error(
			"cannot find a free port pair on 127.0.0.1 for the impairment stage");
	}

	void forward(evik_io_fd *iofd, msgb *msg, const evik_sockaddr &to, uint64_t &count)
	{
		if (evik_iofd_sendto_msgb(iofd, msg, 0, &to) < 0) {
			msgb_free(msg);
			send_errors++;
			return;
		}
		count++;
	}

	/* One datagram on either socket. RTP from A is impaired; everything
	 * else from A or B goes on at once to the other's socket of the same
	 * kind; anything from elsewhere is dropped. */
	static void dgram_rx(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *from)
	{
		auto *self = static_cast<impairment_stage *>(evik_iofd_get_data(iofd));
		if (msg == nullptr)
			return;
		if (res < 0 || from == nullptr) {
			msgb_free(msg);
			return;
		}
		const bool rtp = iofd == self->rtp_;
		const evik_sockaddr &a = rtp ? self->a_rtp_ : self->a_rtcp_;
		const evik_sockaddr &b = rtp ? self->b_rtp_ : self->b_rtcp_;
		if (evik_sockaddr_cmp(from, &a) == 0) {
			self->from_a++;
			if (rtp)
				self->impair(msg);
			else
				self->forward(iofd, msg, b, self->to_b);
		} else if (evik_sockaddr_cmp(from, &b) == 0) {
			self->from_b++;
			self->forward(iofd, msg, a, self->to_a);
		} else {
			self->foreign++;
			msgb_free(msg);
		}
	}

	void impair(msgb *msg)
	{
		const impairment_fate fate = model_.judge();
		if (fate.copies == 0) {
			msgb_free(msg);
			return;
		}
		const int64_t now = evik::tools::monotonic_ns();
		for (unsigned int i = 0; i < fate.copies; i++) {
			msgb *copy = msg;
			if (i > 0) {
				copy = msgb_alloc_c(talloc_parent(msg), msg->len,
						    "impairment copy");
				if (copy == nullptr)
					continue;
				memcpy(msgb_put(copy, msg->len), msg->data, msg->len);
			}
			pending_.emplace(now + int64_t(fate.delay_us[i]) * 1000, copy);
		}
		if (draining_)
			release_until(std::numeric_limits<int64_t>::max());
		else
			arm();
	}

	void arm()
	{
		if (pending_.empty())
			return;
		const timespec due = evik::ts_from_ns(pending_.begin()->first);
		evik_timer_schedule_at(&timer_, &due);
	}

	static void release_cb(void *data)
	{
		static_cast<impairment_stage *>(data)->release_until(evik::tools::monotonic_ns());
	}

	/* Forwards, in order, what is due by the time until. */
	void release_until(int64_t until)
	{
		while (!pending_.empty() && pending_.begin()->first <= until) {
			msgb *msg = pending_.begin()->second;
			pending_.erase(pending_.begin());
			model_.note_forwarded();
			forward(rtp_, msg, b_rtp_, to_b);
		}
		if (!draining_)
			arm();
	}

	impairment_model model_;
	evik_io_fd *rtp_ = nullptr;
	evik_io_fd *rtcp_ = nullptr;
	evik_sockaddr rtp_addr_{};
	evik_sockaddr a_rtp_{}, a_rtcp_{}, b_rtp_{}, b_rtcp_{};
	/* Release time (monotonic ns) to datagram; equal times keep their order. */
	std::multimap<int64_t, msgb *> pending_;
	evik_timer timer_{};
	bool draining_ = false; /* the call has ended: forward at once */
};

uint64_t received_by(const evik_kvrtp *endp)
{
	const evik_kvrtp_stats *s = evik_kvrtp_get_stats(endp);
	return uint64_t(s->rx_rtp_pkt) + s->rx_rtp_badsrc + s->rx_rtcp_pkt + s->rx_rtcp_badsrc;
}

uint64_t sent_by(const evik_kvrtp *endp)
{
	const evik_kvrtp_stats *s = evik_kvrtp_get_stats(endp);
	return uint64_t(s->tx_rtp_pkt) + s->tx_rtcp_pkt;
}

/* The call: both stations, the stage and the two quantum timers. */
class demo_call {
public:
	/* Where the live lines of --stats go. */
	void print_stats_to(FILE *f) { stats_out_ = f; }

	demo_call(void *ctx, const demo_options &o, const evik_kvjit_config *b_config)
	    : o_(o), quantum_ns_(int64_t(o.ptime_ms) * ns_per_ms),
	      total_quanta_(o.duration_s * 1000 / o.ptime_ms)
	{
		station_setup sa;
		sa.ptime_ms = o.ptime_ms;
		sa.send_codec = o.send_codec;
		sa.payload_type = payload_type(o.send_codec);
		sa.cname = "a@evik-rtp-demo";
		sa.sr_interval = o.sr_interval;
		station_setup sb;
		sb.ptime_ms = o.ptime_ms;
		sb.send_codec = o.send_codec;
		sb.payload_type = payload_type(o.send_codec);
		sb.cname = "b@evik-rtp-demo";
		sb.sr_interval = 0;
		sb.rr_interval = o.rr_interval;
		sb.kvjit = b_config;

		/* The endpoints take their SSRCs (and A its first sequence number
		 * and timestamp offset) from random(): seeded, they are the same
		 * on every run. */
		sa.seeded_start = true;
		sb.seeded_start = true;
		srandom(unsigned(o.seed));
		a_ = std::make_unique<station>(ctx, sa);
		b_ = std::make_unique<station>(ctx, sb);
		evik_sockaddr lo{};
		lo.u.sin.sin_family = AF_INET;
		lo.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a_->bind(lo);
		b_->bind(lo);
		stage_ = std::make_unique<impairment_stage>(ctx, o.impair, o.seed);
		stage_->connect(a_->local_address(), b_->local_address());
		a_->set_remote(stage_->address());
		b_->set_remote(stage_->address());
		a_->set_source(make_tone_source(o.tone_hz, codec_rate(o.send_codec)));
		if (!o.wav.empty())
			b_->record_to(o.wav, o.record_rate_hz);

		const double restart_s = o.restart_at_s < 0 ? o.duration_s / 2.0 : o.restart_at_s;
		if (o.stats_s > 0) {
			live_ = std::make_unique<live_stats>(o.json);
			stats_every_ =
				std::max(1u, unsigned(o.stats_s * 1000.0 / o.ptime_ms + 0.5));
		}
		restart_quantum_ = restart_s > 0 ? long(restart_s * 1000.0 / o.ptime_ms) : -1;

		evik_timer_setup(&a_timer_, a_tick_cb, this);
		evik_timer_setup(&b_timer_, b_tick_cb, this);
		const int64_t a_first = evik::tools::monotonic_ns();
		a_pace_ = quantum_pacer(a_first, quantum_ns_);
		/* B's quantum timer runs half a quantum after A's: two clocks
		 * never tick together. */
		b_pace_ = quantum_pacer(a_first + quantum_ns_ / 2, quantum_ns_);
		start_ = a_first;
		schedule(a_timer_, a_pace_.due_ns());
		schedule(b_timer_, b_pace_.due_ns());
	}
	~demo_call()
	{
		evik_timer_del(&a_timer_);
		evik_timer_del(&b_timer_);
	}
	demo_call(const demo_call &) = delete;
	demo_call &operator=(const demo_call &) = delete;

	/* Runs every loop pass that has work at this instant, waiting a little
	 * real time for the kernel until every datagram sent has been read. */
	void settle()
	{
		for (int polls = 0;;) {
			while (evik_select_main(1) > 0) {
			}
			if (in_flight() <= 0)
				return;
			if (++polls > settle_polls) {
				undelivered_ += uint64_t(in_flight());
				return;
			}
			std::array<pollfd, 6> fds{};
			const int list[6] = {
				stage_->rtp_fd(),
				stage_->rtcp_fd(),
				evik_kvrtp_get_rtp_fd(a_->endpoint()),
				evik_kvrtp_get_rtcp_fd(a_->endpoint()),
				evik_kvrtp_get_rtp_fd(b_->endpoint()),
				evik_kvrtp_get_rtcp_fd(b_->endpoint()),
			};
			for (size_t i = 0; i < fds.size(); i++)
				fds[i] = {list[i], POLLIN, 0};
			poll(fds.data(), fds.size(), settle_poll_ms);
		}
	}

	void run_simulated(simulated_clock &clock, const stop_signals &stop)
	{
		for (;;) {
			settle();
			if (const int sig = stop.caught(); sig != 0) {
				end_early(sig);
				break;
			}
			timespec wait{};
			if (evik_timers_next_due(&wait) < 0)
				break;
			clock.advance(wait);
		}
	}

	void run_realtime(bool progress, const stop_signals &stop)
	{
		progress_ = progress;
		timespec wait{};
		int sig = 0;
		while ((sig = stop.caught()) == 0 && evik_timers_next_due(&wait) >= 0)
			evik_select_main(0);
		if (sig != 0)
			end_early(sig);
		else
			settle();
		if (progress_)
			fputc('\n', stderr);
	}

	report_node report(const evik_kvjit_config *cfg) const;
	/* Two lines that say how the call went, above the text report. */
	std::string headline() const;
	/* Closes B's recording; false when it failed on the way. */
	bool finish() { return b_->finish(); }
	/* The signal that ended the call early, or 0. */
	int stopped_by() const { return stopped_by_; }
	/* A's quanta sent, as seconds of call. */
	double seconds_sent() const { return sent_quanta_ * o_.ptime_ms / 1000.0; }

private:
	/* A signal ends the call at once: A sends no more quanta and B plays
	 * no more. What the stage still holds arrives now, so that B's count
	 * agrees with the stage's, and B's last report tells A the final
	 * count. A call whose end B has already reached ran its course. */
	void end_early(int sig)
	{
		if (b_done_)
			return;
		stopped_by_ = sig;
		evik_timer_del(&a_timer_);
		evik_timer_del(&b_timer_);
		stage_->release_all();
		settle();
		b_->send_receiver_report();
		b_done_ = true;
		settle();
	}

	int64_t in_flight() const
	{
		return int64_t(sent_by(a_->endpoint()) - stage_->from_a) +
		       int64_t(stage_->to_b - received_by(b_->endpoint())) +
		       int64_t(sent_by(b_->endpoint()) - stage_->from_b) +
		       int64_t(stage_->to_a - received_by(a_->endpoint()));
	}

	static void schedule(evik_timer &t, int64_t at_ns)
	{
		const timespec due = evik::ts_from_ns(at_ns);
		evik_timer_schedule_at(&t, &due);
	}

	static void a_tick_cb(void *data)
	{
		auto *self = static_cast<demo_call *>(data);
		/* On the real clock a stall of the process is skipped over, as in
		 * a call on the network, not replayed in a burst. */
		const uint64_t left = self->total_quanta_ - self->sent_quanta_;
		if (const uint64_t missed =
			    std::min(left, self->a_pace_.skip_stall(evik::tools::monotonic_ns()));
		    missed > 0) {
			self->a_->skip_stalled(missed);
			self->sent_quanta_ += unsigned(missed);
		}
		if (self->sent_quanta_ < self->total_quanta_) {
			if (long(self->sent_quanta_) == self->restart_quantum_)
				self->a_->restart_timestamps();
			self->a_->tick();
			self->sent_quanta_++;
		}
		self->a_pace_.next();
		if (self->sent_quanta_ < self->total_quanta_)
			schedule(self->a_timer_, self->a_pace_.due_ns());
	}

	/* A has sent its last quantum and all of it has arrived: nothing is
	 * held by the stage, nor waits in a socket for the loop to read it,
	 * which on the real clock a late pass of the loop can leave behind. */
	bool sender_done() const
	{
		return sent_quanta_ >= total_quanta_ && stage_->idle() && in_flight() <= 0;
	}

	static void b_tick_cb(void *data)
	{
		auto *self = static_cast<demo_call *>(data);
		if (const uint64_t missed = self->b_pace_.skip_stall(evik::tools::monotonic_ns());
		    missed > 0)
			self->b_->skip_stalled(missed);
		self->b_->tick();
		if (self->live_ != nullptr && self->b_->playout().ticks % self->stats_every_ == 0) {
			const std::string line = self->live_->line(
				self->b_->playout().ticks * self->o_.ptime_ms / 1000.0, *self->b_);
			fprintf(self->stats_out_, "%s\n", line.c_str());
			fflush(self->stats_out_);
		}
		if (self->progress_ && self->b_->playout().ticks % 10 == 0)
			fprintf(stderr, "\r%7.1f s  A %s  B %s ",
				double(self->b_pace_.due_ns() - self->start_) / 1e9,
				self->a_->progress().c_str(), self->b_->progress().c_str());
		if (self->sender_done()) {
			/* With nothing left on the way, a buffer that is not playing
			 * will never play again: a stream still starting (a last
			 * packet or two after the buffer ran dry) never fills. */
			const evik_kvjit_state st =
				evik_kvjit_get_state(evik_kvrtp_get_kvjit(self->b_->endpoint()));
			const bool idle = st == KVJIT_STATE_EMPTY ||
					  (st == KVJIT_STATE_STARTING && self->in_flight() <= 0);
			if (idle || ++self->tail_ > max_tail_quanta) {
				/* The last word: A learns the final count. */
				self->b_->send_receiver_report();
				self->b_done_ = true;
				return;
			}
		}
		self->b_pace_.next();
		schedule(self->b_timer_, self->b_pace_.due_ns());
	}

	const demo_options &o_;
	const int64_t quantum_ns_;
	const unsigned int total_quanta_;
	unsigned int sent_quanta_ = 0;
	long restart_quantum_ = -1;
	unsigned int tail_ = 0;
	bool b_done_ = false; /* B has played its last tick and sent its last report */
	int stopped_by_ = 0;
	uint64_t undelivered_ = 0;
	bool progress_ = false;
	std::unique_ptr<live_stats> live_; /* with --stats */
	unsigned int stats_every_ = 1;     /* B's quanta between live lines */
	FILE *stats_out_ = stdout;
	int64_t start_ = 0;
	quantum_pacer a_pace_{0, 1}, b_pace_{0, 1}; /* when A and B tick next */
	std::unique_ptr<station> a_, b_;
	std::unique_ptr<impairment_stage> stage_;
	evik_timer a_timer_{}, b_timer_{};
};

std::string demo_call::headline() const
{
	std::string text = "B " + b_->playout_summary() + ".\nB " + b_->loss_summary() +
			   "; from B's reports A learned " + a_->peer_report_summary() + ".\n";
	if (const std::string rec = b_->recording_summary(); !rec.empty())
		text += rec + "\n";
	return text;
}

report_node demo_call::report(const evik_kvjit_config *cfg) const
{
	report_node root;
	report_node &set = root.section("settings");
	set.add("clock", o_.realtime ? "realtime" : "simulated");
	set.add("seed", int64_t(o_.seed));
	set.add("duration_s", int64_t(o_.duration_s));
	set.add("stopped_by", stopped_by_text(stopped_by_));
	set.add("quantum_ms", int64_t(o_.ptime_ms));
	set.add("codec", codec_name(o_.send_codec));
	set.add("source", a_->source()->describe());
	set.add("sr_interval", int64_t(o_.sr_interval));
	set.add("rr_interval", int64_t(o_.rr_interval));
	set.add("restart_at_quantum", int64_t(restart_quantum_));
	set.add("recording", o_.wav.empty() ? std::string("none") : o_.wav);
	describe_kvjit_config(set.section("jitter_buffer"), cfg);
	report_node &is = set.section("impairment");
	const impairment_settings &im = o_.impair;
	is.add("loss_pct", im.loss_pct, 2);
	is.add("dup_pct", im.dup_pct, 2);
	is.add("reorder_pct", im.reorder_pct, 2);
	is.add("delay_ms", int64_t(im.delay_ms));
	is.add("jitter_ms", int64_t(im.jitter_ms));
	is.add("reorder_ms", int64_t(im.reorder_ms));

	report_node &ic = root.section("impairment");
	const impairment_counts &c = stage_->model().counts();
	ic.add("received", int64_t(c.received));
	ic.add("dropped", int64_t(c.dropped));
	ic.add("duplicated", int64_t(c.duplicated));
	ic.add("reordered", int64_t(c.reordered));
	ic.add("forwarded", int64_t(c.forwarded));
	ic.add("max_delay_ms", c.max_delay_us / 1000.0, 3);
	ic.add("foreign", int64_t(stage_->foreign));
	ic.add("send_errors", int64_t(stage_->send_errors));
	ic.add("undelivered", int64_t(undelivered_));

	b_->describe(root.section("receiver_b"));
	a_->describe(root.section("sender_a"));

	/* Loss as B counts it is expected minus received, where received
	 * includes duplicates and expected runs from the first packet B saw to
	 * the highest: packets A sent that fall outside that range (lost at
	 * the very start or end) are not expected. */
	const evik_kvjit *jb = evik_kvrtp_get_kvjit(b_->endpoint());
	const evik_kvjit_rr_info *rr = evik_kvjit_get_rr_info(jb);
	const evik_kvrtp_stats *as = evik_kvrtp_get_stats(a_->endpoint());
	const int64_t outside = int64_t(as->tx_rtp_pkt) - int64_t(rr->expected_pkt);
	const int64_t from_impairment = int64_t(c.dropped) - int64_t(c.duplicated) - outside;
	const evik::tools::kvjit_loss b_loss = loss_of(b_->endpoint());
	const int32_t a_learned = evik_kvrtp_rr_lost_cumulative(a_->endpoint());
	report_node &lj = root.section("loss_and_jitter");
	lj.add("lost_measured_by_b", int64_t(b_loss.cumulative));
	lj.add("lost_pct_measured_by_b", lost_percent(*rr), 2);
	lj.add("lost_learned_by_a", int64_t(a_learned));
	lj.add("lost_from_impairment", from_impairment);
	lj.add("sent_not_expected", outside);
	lj.add_flag("loss_agrees",
		    b_loss.cumulative == a_learned && b_loss.cumulative == from_impairment);
	lj.add("jitter_measured_by_b_ms", ts_to_ms(evik::tools::jitter_ts(*rr), b_->clock_khz()),
	       3);
	lj.add("jitter_learned_by_a_ms",
	       ts_to_ms(evik_kvrtp_rr_jitter_last(a_->endpoint()), a_->clock_khz()), 3);
	lj.add("jitter_max_learned_by_a_ms",
	       ts_to_ms(evik_kvrtp_rr_jitter_max(a_->endpoint()), a_->clock_khz()), 3);
	return root;
}

} // namespace

std::vector<option_def> demo_option_specs(demo_options &o)
{
	return {
		number_option("duration", "SECONDS", "length of the call, {range} (default 30)",
			      whole_range(1, 86400),
			      [&o](double v) { o.duration_s = unsigned(v); }),
		number_option(
			"seed", "N",
			"seed of the endpoints and the impairment stage,\n{range} (default 1)",
			whole_range(0, 4294967295.0), [&o](double v) { o.seed = uint64_t(v); }),
		number_option("tone", "HZ", "frequency of A's tone, {range} (default 440)",
			      real_range(20, 3900), [&o](double v) { o.tone_hz = v; }),
		codec_option(o.send_codec),
		ptime_option(o.ptime_ms),
		{"wav", "FILE", "where B records its playout (default demo.wav)",
		 [&o](const std::string &v) {
			 if (v.empty())
				 throw usage_error("option '--wav' wants a file name");
			 o.wav = v;
		 }},
		{"no-wav", "", "record nothing", [&o](const std::string &) { o.wav.clear(); }},
		record_rate_option(o.record_rate_hz, "B's recording"),
		number_option("loss", "PCT", "RTP datagrams lost, {range} (default 2)",
			      real_range(0, 100), [&o](double v) { o.impair.loss_pct = v; }),
		number_option("dup", "PCT", "RTP datagrams delivered twice, {range} (default 1)",
			      real_range(0, 100), [&o](double v) { o.impair.dup_pct = v; }),
		number_option(
			"reorder", "PCT",
			"RTP datagrams held back behind their successor,\n{range} (default 2)",
			real_range(0, 100), [&o](double v) { o.impair.reorder_pct = v; }),
		number_option("delay", "MS", "delay of every datagram, {range} (default 20)",
			      whole_range(0, 10000),
			      [&o](double v) { o.impair.delay_ms = unsigned(v); }),
		number_option("jitter", "MS",
			      "extra random delay, up to this much,\n{range} (default 10)",
			      whole_range(0, 10000),
			      [&o](double v) { o.impair.jitter_ms = unsigned(v); }),
		number_option("reorder-hold", "MS",
			      "extra delay of a held-back datagram,\n{range} (default 25)",
			      whole_range(0, 10000),
			      [&o](double v) { o.impair.reorder_ms = unsigned(v); }),
		number_option(
			"restart-at", "SECONDS",
			"restart A's timestamps then, {range};\n0 = never (default: half way)",
			real_range(0, 86400), [&o](double v) { o.restart_at_s = v; }),
		number_option("sr-interval", "N",
			      "A sends an SR every N quanta, {range};\n0 = never (default 50)",
			      whole_range(0, 65535),
			      [&o](double v) { o.sr_interval = unsigned(v); }),
		number_option(
			"rr-interval", "N",
			"B sends an RR every N quanta, {range};\n0 = only at the end (default 50)",
			whole_range(0, 65535), [&o](double v) { o.rr_interval = unsigned(v); }),
		{"config", "FILE", "jitter-buffer commands for B (buffer-depth, ...)",
		 [&o](const std::string &v) { o.config = v; }},
		{"realtime", "", "run on the real clock, with a live progress line on a terminal",
		 [&o](const std::string &) { o.realtime = true; }},
		number_option("stats", "SECONDS",
			      "a line of B's live figures this often, {range}; with\n"
			      "--json each a JSON object, the report last",
			      real_range(0.1, 3600.0), [&o](double v) { o.stats_s = v; }),
		{"json", "", "print the report as one JSON document",
		 [&o](const std::string &) { o.json = true; }},
	};
}

void check_demo_options(const demo_options &o)
{
	if (o.record_rate_hz != 0 && o.wav.empty())
		throw usage_error("--record-rate sets the rate of B's recording: it does not go "
				  "with --no-wav");
}

int run_demo(const demo_options &o, FILE *out)
{
	const talloc_context ctx = make_talloc_context("evik-rtp demo");
	const evik_kvjit_config *cfg = make_kvjit_config(ctx.get(), o.config);

	std::unique_ptr<simulated_clock> clock;
	if (!o.realtime)
		clock = std::make_unique<simulated_clock>(sim_monotonic_start, sim_realtime_start);
	report_node rep;
	std::string headline;
	std::string early; /* how a signal cut the call short, or nothing */
	bool recording_ok = true;
	{
		/* From here on a signal ends the call with its report; the
		 * recording file appearing shows that the handlers are in place. */
		const stop_signals stop;
		demo_call call(ctx.get(), o, cfg);
		call.print_stats_to(out);
		if (clock != nullptr)
			call.run_simulated(*clock, stop);
		else
			call.run_realtime(isatty(fileno(stderr)) != 0, stop);
		recording_ok = call.finish();
		rep = call.report(cfg);
		headline = call.headline();
		if (call.stopped_by() != 0) {
			char text[64];
			snprintf(text, sizeof(text), ", stopped by %s after %.2f s",
				 stopped_by_text(call.stopped_by()), call.seconds_sent());
			early = text;
		}
	}
	if (o.json) {
		const std::string doc = report_json(rep);
		/* After JSON Lines, the report is a line too. */
		fputs(o.stats_s > 0 ? one_line_json(doc).c_str() : doc.c_str(), out);
	} else {
		fprintf(out,
			"evik-rtp demo: %u s of %s from A to B through the impairment "
			"stage%s\n%s\n",
			o.duration_s, rep.find("settings")->find("source")->value_text().c_str(),
			early.c_str(), headline.c_str());
		fputs(report_text(rep).c_str(), out);
	}
	return recording_ok ? 0 : 1;
}

} // namespace evik::rtptool
