/* One end of a call, quantum by quantum: what the jitter buffer gives is
 * decoded and recorded (silence for nothing), then one quantum of the media
 * source is encoded and sent. The station also names its counters for the
 * report and sums up what it heard and what the peer's reports say. */
#include "station.hpp"

#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>
#include <evikworks/netif/rtp.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "tools/common/options.hpp"
#include "tools/common/report.hpp"

namespace evik::rtptool {
namespace {

/* Full scale share of the tones we send: loud enough to hear, far from clipping. */
constexpr double tone_amplitude = 0.3;
/* Tries at a kernel-chosen port pair before giving up: the port after the
 * one the kernel picks may be taken. */
constexpr int bind_attempts = 16;

class tone_source : public media_source {
public:
	tone_source(double hz, unsigned int rate) : hz_(hz), gen_(hz, tone_amplitude, rate) {}
	bool next(std::span<int16_t> quantum) override
	{
		gen_.fill(quantum);
		return true;
	}
	std::string describe() const override
	{
		char buf[48];
		snprintf(buf, sizeof(buf), "tone %g Hz", hz_);
		return buf;
	}

private:
	double hz_;
	tone_generator gen_;
};

/* An audio file, read and converted as it plays. At the end of the file the
 * last quantum is filled up with silence; with looping, the next quantum
 * starts the file again. */
class file_source : public media_source {
public:
	file_source(const std::string &path, bool loop, unsigned int rate)
	    : reader_(path, rate), loop_(loop), what_("file " + path), path_(path)
	{}
	bool next(std::span<int16_t> quantum) override
	{
		if (done_)
			return false;
		size_t n = reader_.read(quantum);
		if (n == 0 && loop_ && reader_.rewind())
			n = reader_.read(quantum);
		if (n == 0) {
			stop();
			return false;
		}
		std::fill(quantum.begin() + std::ptrdiff_t(n), quantum.end(), int16_t(0));
		if (n < quantum.size() && !(loop_ && reader_.rewind()))
			stop();
		return true;
	}
	std::string describe() const override { return what_; }

private:
	void stop()
	{
		done_ = true;
		if (!reader_.error().empty())
			fprintf(stderr, "evik-rtp: reading '%s' stopped: %s\n", path_.c_str(),
				reader_.error().c_str());
	}

	audio_reader reader_;
	bool loop_;
	bool done_ = false;
	std::string what_;
	std::string path_;
};

using evik::tools::named_field;

constexpr named_field<evik_kvrtp_stats> kvrtp_counters[] = {
	{"rx_rtp_pkt", &evik_kvrtp_stats::rx_rtp_pkt},
	{"rx_rtp_badsrc", &evik_kvrtp_stats::rx_rtp_badsrc},
	{"rx_rtcp_pkt", &evik_kvrtp_stats::rx_rtcp_pkt},
	{"rx_rtcp_badsrc", &evik_kvrtp_stats::rx_rtcp_badsrc},
	{"rx_rtcp_invalid", &evik_kvrtp_stats::rx_rtcp_invalid},
	{"rx_rtcp_wrong_ssrc", &evik_kvrtp_stats::rx_rtcp_wrong_ssrc},
	{"tx_rtp_pkt", &evik_kvrtp_stats::tx_rtp_pkt},
	{"tx_rtp_bytes", &evik_kvrtp_stats::tx_rtp_bytes},
	{"tx_rtcp_pkt", &evik_kvrtp_stats::tx_rtcp_pkt},
};
static_assert(std::size(kvrtp_counters) * sizeof(uint32_t) == sizeof(evik_kvrtp_stats),
	      "every endpoint counter is reported");

constexpr named_field<evik_kvrtp_ext_stats> kvrtp_ext_counters[] = {
	{"rx_rtp_oversize", &evik_kvrtp_ext_stats::rx_rtp_oversize},
	{"rx_rtcp_oversize", &evik_kvrtp_ext_stats::rx_rtcp_oversize},
	{"rx_rtp_rtcp_type", &evik_kvrtp_ext_stats::rx_rtp_rtcp_type},
	{"ssrc_collisions", &evik_kvrtp_ext_stats::ssrc_collisions},
	{"ssrc_loops", &evik_kvrtp_ext_stats::ssrc_loops},
	{"rtt_lsr_zero", &evik_kvrtp_ext_stats::rtt_lsr_zero},
	{"rtt_negative", &evik_kvrtp_ext_stats::rtt_negative},
};
static_assert(std::size(kvrtp_ext_counters) * sizeof(uint32_t) == sizeof(evik_kvrtp_ext_stats),
	      "every further endpoint counter is reported");

/* Interarrival jitter beyond a minute is no measurement of a real path: a
 * peer that reports it (0xFFFFFFFF, say) is shown as claiming it. */
constexpr uint32_t implausible_jitter_ms = 60 * 1000;

bool jitter_implausible(uint32_t jitter_ts, unsigned int clock_khz)
{
	return jitter_ts > implausible_jitter_ms * clock_khz;
}

bool peer_jitter_implausible(const evik_kvrtp *endp, unsigned int clock_khz)
{
	return jitter_implausible(evik_kvrtp_rr_jitter_last(endp), clock_khz) ||
	       jitter_implausible(evik_kvrtp_rr_jitter_max(endp), clock_khz);
}

/* A stream is still being played in these states: a tick without a packet
 * that leaves the buffer in one of them was a hole in the stream. */
bool stream_playing(const evik_kvjit *jb)
{
	const evik_kvjit_state st = evik_kvjit_get_state(jb);
	return st == KVJIT_STATE_FLOWING || st == KVJIT_STATE_HANDOVER ||
	       st == KVJIT_STATE_UNDERRUN_EXT;
}

} // namespace

std::unique_ptr<media_source> make_tone_source(double frequency_hz, unsigned int rate)
{
	return std::make_unique<tone_source>(frequency_hz, rate);
}

std::unique_ptr<media_source> make_file_source(const std::string &path, bool loop,
					       unsigned int rate)
{
	return std::make_unique<file_source>(path, loop, rate);
}

std::string address_text(const evik_sockaddr &addr)
{
	char buf[80];
	evik_sockaddr_to_str(buf, sizeof(buf), &addr);
	std::string text = buf;
	/* The scope as it was given: "[fe80::1%eth0]:5004". */
	if (addr.u.sa.sa_family == AF_INET6 && addr.u.sin6.sin6_scope_id != 0) {
		char name[IF_NAMESIZE] = {};
		const std::string scope = if_indextoname(addr.u.sin6.sin6_scope_id, name) != nullptr
						  ? std::string(name)
						  : std::to_string(addr.u.sin6.sin6_scope_id);
		text.insert(text.find(']'), "%" + scope);
	}
	return text;
}

station::station(void *ctx, const station_setup &setup)
    : setup_(setup), dtmf_rx_(codec_rate(setup.send_codec) / 1000)
{
	if (!setup.dtmf_digits.empty())
		dtmf_tx_ = std::make_unique<dtmf_sender>(
			setup.dtmf_digits, std::max<uint64_t>(setup.dtmf_at_quantum, 1),
			setup.ptime_ms, clock_khz());
	if (setup.send_codec == codec::opus) {
		/* Made before the endpoint, so that a refusal leaves nothing behind. */
		try {
			opus_tx_ = std::make_unique<opus_sender>(setup.ptime_ms);
			if (setup.kvjit != nullptr)
				opus_rx_ = std::make_unique<opus_player>();
		} catch (const std::runtime_error &e) {
			throw call_error(e.what());
		}
	}
	endp_ = evik_kvrtp_create(ctx, uint16_t(clock_khz()), uint16_t(setup.ptime_ms),
				  setup.random_ts_seq, setup.kvjit);
	if (endp_ == nullptr)
		throw call_error("cannot create the RTP endpoint: out of memory");
	if (setup.seeded_start) {
		const auto ssrc = uint32_t(random());
		const uint32_t ts_add = setup.random_ts_seq ? uint32_t(random()) : 0;
		const uint16_t seq = setup.random_ts_seq ? uint16_t(random()) : 0;
		evik_kvrtp_set_tx_start(endp_, ssrc, seq, ts_add);
	}
	if (evik_kvrtp_set_sdes(endp_, setup.cname.c_str(), nullptr, nullptr, nullptr, nullptr,
				"evik-rtp", nullptr) < 0) {
		evik_kvrtp_destroy(endp_);
		throw call_error("bad CNAME '" + setup.cname + "': at most 255 bytes");
	}
	evik_kvrtp_set_auto_rtcp_interval(endp_, uint16_t(setup.sr_interval));
	if (setup.kvjit != nullptr)
		evik_kvrtp_kvjit_rx_ctrl(endp_, true);
	if (setup.rtcp_mux)
		evik_kvrtp_set_rtcp_mux(endp_, true);
	if (setup.latch)
		evik_kvrtp_set_latching(endp_, true);
	evik_kvrtp_set_raw_rx_cb(endp_, watch_rx_cb, this);
	evik_kvrtp_set_rtcp_rx_cb(endp_, rtcp_rx_cb, this);
}

/* Keeps the peer's CNAME and its goodbye. The text is the peer's own bytes:
 * it is escaped before it is kept, and kept anew only when it changes. */
void station::rtcp_rx_cb(evik_kvrtp *, void *data, const evik_kvrtp_rtcp_info *info)
{
	auto *self = static_cast<station *>(data);
	const auto text = [](const uint8_t *bytes, uint8_t len) {
		return evik::tools::printable(
			std::string_view(reinterpret_cast<const char *>(bytes), len), 255);
	};
	if (info->cname != nullptr) {
		const std::string_view raw(reinterpret_cast<const char *>(info->cname),
					   info->cname_len);
		if (raw != self->peer_raw_cname_) {
			self->peer_raw_cname_ = raw;
			self->peer_.cname = text(info->cname, info->cname_len);
		}
	}
	if (info->has_bye) {
		self->peer_.bye = true;
		if (info->bye_reason != nullptr)
			self->peer_.bye_reason = text(info->bye_reason, info->bye_reason_len);
	}
}

/* Sees every RTP datagram from the remote before the endpoint goes on with
 * it, only to learn the interval of the peer's packets. */
bool station::watch_rx_cb(evik_kvrtp *, void *data, msgb *msg)
{
	auto *self = static_cast<station *>(data);
	const rtp_hdr *h = evik_rtp_get_hdr(msg);
	if (h == nullptr)
		return false;
	if (evik_rtp_hdr_payload_type(h) == self->setup_.dtmf_pt) {
		self->take_event(msg, h);
		return true;
	}
	auto &w = self->rx_interval_;
	const uint32_t ssrc = evik_rtp_hdr_ssrc(h), ts = evik_rtp_hdr_timestamp(h);
	const uint16_t seq = evik_rtp_hdr_seq(h);
	if (w.seen && ssrc == w.ssrc && seq == uint16_t(w.seq + 1)) {
		const uint32_t step = ts - w.ts;
		/* A step seen once may be a pause or a restart; twice, it is the
		 * interval. */
		if (step != 0 && step == w.last_step)
			w.step = step;
		w.last_step = step;
	}
	w.seen = true;
	w.ssrc = ssrc;
	w.seq = seq;
	w.ts = ts;
	return false;
}

void station::take_event(msgb *msg, const rtp_hdr *h)
{
	/* The event's sequence number is one of the stream's: the reception
	 * record counts it as received, not as lost. */
	if (evik_kvjit *jb = evik_kvrtp_get_kvjit(endp_); jb != nullptr)
		evik_kvjit_note_rx(jb, msg);
	unsigned int len = 0;
	const uint8_t *payload = evik_rtp_get_payload(msg, &len);
	const auto e = payload != nullptr ? parse_event({payload, len}) : std::nullopt;
	if (e) {
		const double now_s = playout_.ticks * setup_.ptime_ms / 1000.0;
		if (const auto d = dtmf_rx_.take(evik_rtp_hdr_timestamp(h), *e, now_s))
			fprintf(stderr, "evik-rtp: DTMF %c at %.2f s, %.0f ms\n", d->digit,
				d->start_s, d->duration_ms);
	}
	msgb_free(msg);
}

void station::send_event(const dtmf_step &step, uint32_t next_ts)
{
	if (step.first)
		event_ts_ = next_ts;
	std::array<uint8_t, 4> payload{};
	write_event(step.payload, payload);
	/* The event takes the media's next sequence number: the stream stays
	 * one run of numbers for the peer, and one count in our SRs. */
	if (evik_kvrtp_tx_packet(endp_, payload.data(), uint32_t(payload.size()), setup_.dtmf_pt,
				 step.first, event_ts_) < 0)
		tx_errors_++;
	else
		dtmf_tx_pkts_++;
}

unsigned int station::peer_ptime_ms() const
{
	/* Only a plausible interval: up to a few seconds of media per packet. */
	const uint32_t step = rx_interval_.step;
	const unsigned int khz = clock_khz();
	return step != 0 && step <= 10 * 1000 * khz ? (step + khz / 2) / khz : 0;
}

std::string station::interval_summary() const
{
	const unsigned int peer = peer_ptime_ms();
	if (peer == 0 || peer == setup_.ptime_ms)
		return {};
	const std::string ms = std::to_string(peer);
	for (unsigned int p : ptimes_ms)
		if (p == peer)
			return "The peer sends " + ms + " ms packets; try --ptime " + ms + ".";
	return "The peer sends " + ms +
	       " ms packets, which do not fit --ptime 10, 20, 30, 40 or 60.";
}

station::~station()
{
	evik_kvrtp_destroy(endp_);
}

void station::bind(const evik_sockaddr &local)
{
	const uint16_t port = evik_sockaddr_port(&local);
	int rc = 0;
	for (int attempt = 0; attempt < (port == 0 ? bind_attempts : 1); attempt++) {
		rc = evik_kvrtp_bind_local(endp_, &local, true);
		if (rc != -EADDRINUSE)
			break;
	}
	if (rc == 0)
		return;
	std::string where = address_text(local);
	if (setup_.rtcp_mux)
		where += " (RTCP on the same port)";
	else if (port != 0)
		where += " (RTCP on port " + std::to_string(uint16_t(port + 1)) + ")";
	else
		where += " (RTP and RTCP on a free port pair)";
	throw call_error("cannot bind " + where + ": " + std::strerror(-rc));
}

void station::set_remote(const evik_sockaddr &remote)
{
	if (evik_kvrtp_set_remote(endp_, &remote) < 0)
		throw call_error(
			"remote address " + address_text(remote) +
			" cannot be reached from the local socket: another address family");
}

evik_sockaddr station::local_address() const
{
	evik_sockaddr a{};
	if (const int fd = evik_kvrtp_get_rtp_fd(endp_); fd >= 0)
		evik_sock_get_local(fd, &a);
	return a;
}

void station::record_to(const std::string &path, unsigned int rate_hz)
{
	const unsigned int played_hz = codec_rate(setup_.send_codec);
	recording_ =
		std::make_unique<wav_writer>(path, rate_hz != 0 ? rate_hz : played_hz, played_hz);
}

void station::play_one()
{
	std::array<int16_t, max_samples_per_quantum> storage{};
	const std::span<int16_t> pcm = std::span(storage).first(samples());
	evik_kvjit *jb = evik_kvrtp_get_kvjit(endp_);
	if (jb == nullptr)
		return;
	playout_.ticks++;
	msgb *msg = evik_kvrtp_kvjit_rx_poll(endp_);
	if (msg != nullptr) {
		playout_.played++;
		if (!decode_packet(msg, pcm))
			playout_.undecodable++;
		msgb_free(msg);
	} else if (stream_playing(jb)) {
		playout_.gaps++;
		if (setup_.plc && opus_rx_ != nullptr) {
			opus_rx_->conceal(pcm);
			playout_.concealed++;
		}
	} else {
		playout_.empty++;
	}
	record(pcm);
}

bool station::decode_packet(const msgb *msg, std::span<int16_t> pcm)
{
	unsigned int len = 0;
	const uint8_t *payload = evik_rtp_get_payload(const_cast<msgb *>(msg), &len);
	const rtp_hdr *h = evik_rtp_get_hdr(const_cast<msgb *>(msg));
	if (h == nullptr || payload == nullptr)
		return false;
	const uint8_t pt = evik_rtp_hdr_payload_type(h);
	/* The playout runs at our codec's rate: G.711 plays in a G.711
	 * station, Opus of our payload type in an Opus one. */
	if (opus_rx_ != nullptr)
		return pt == setup_.payload_type && opus_rx_->decode({payload, len}, pcm);
	const auto c = codec_from_payload_type(pt);
	if (!c)
		return false;
	decode(*c, {payload, std::min<size_t>(len, pcm.size())}, pcm);
	return true;
}

size_t station::encode_quantum(std::span<const int16_t> pcm, std::span<uint8_t> out)
{
	if (opus_tx_ != nullptr)
		return opus_tx_->encode(pcm, out);
	encode(setup_.send_codec, pcm, out);
	return pcm.size();
}

void station::record(std::span<const int16_t> pcm)
{
	if (recording_ == nullptr || recording_failed_)
		return;
	if (recording_->write(pcm))
		return;
	/* The call matters more than its recording: stop recording, keep what
	 * was written playable, and say so once. */
	recording_failed_ = true;
	recording_->close();
	fprintf(stderr, "evik-rtp: recording to '%s' stopped after %.2f s: %s; the call goes on\n",
		recording_->path().c_str(), recorded_seconds(), recording_->error().c_str());
}

double station::recorded_seconds() const
{
	return recording_ != nullptr ? double(recording_->frames()) / recording_->rate() : 0.0;
}

void station::tick()
{
	play_one();
	if (source_ != nullptr && setup_.latch && !has_remote()) {
		/* Latching, and nobody to send to yet: the media waits for the
		 * peer, the timestamps move on. */
		evik_kvrtp_tx_skip(endp_);
	} else if (source_ != nullptr) {
		std::array<int16_t, max_samples_per_quantum> pcm_storage{};
		/* G.711 takes a byte per sample, Opus at most a frame's payload. */
		std::array<uint8_t, std::max<size_t>(max_samples_per_quantum / 6, opus_max_payload)>
			payload_storage{};
		const std::span<int16_t> pcm = std::span(pcm_storage).first(samples());
		/* Events go once the media has begun a timestamp run. */
		uint32_t next_ts = 0;
		const auto event =
			dtmf_tx_ != nullptr && evik_kvrtp_tx_next_ts(endp_, &next_ts) == 0
				? dtmf_tx_->at(tx_quanta_)
				: std::nullopt;
		tx_quanta_++;
		if (event) {
			/* The media of this quantum is passed over, so that a file
			 * keeps its time. */
			source_->next(pcm);
			send_event(*event, next_ts);
			evik_kvrtp_tx_skip(endp_);
		} else if (source_->next(pcm)) {
			const size_t len = encode_quantum(pcm, payload_storage);
			if (len == 0 ||
			    evik_kvrtp_tx_quantum(endp_, payload_storage.data(), uint32_t(len),
						  setup_.payload_type, false, true, false) < 0)
				tx_errors_++;
		} else {
			evik_kvrtp_tx_skip(endp_);
		}
	}
	if (setup_.rr_interval != 0 && ++rr_count_ >= setup_.rr_interval) {
		rr_count_ = 0;
		send_receiver_report();
	}
}

void station::skip_stalled(uint64_t quanta)
{
	/* The quanta due while the process stood still are past. The playout
	 * point moves over them as over played quanta, so that what was queued
	 * for them goes and what the peer sends now plays in its turn; the
	 * recording keeps the call's length with silence. */
	if (evik_kvrtp_get_kvjit(endp_) != nullptr) {
		const std::array<int16_t, max_samples_per_quantum> silence{};
		for (uint64_t i = 0; i < quanta; i++) {
			if (msgb *msg = evik_kvrtp_kvjit_rx_poll(endp_); msg != nullptr)
				msgb_free(msg);
			record(std::span(silence).first(samples()));
		}
		playout_.ticks += uint32_t(quanta);
		playout_.stalled += uint32_t(quanta);
	}
	/* The sender goes on at the current time: its timestamps move on over
	 * the quanta it did not send. */
	if (source_ != nullptr)
		for (uint64_t i = 0; i < quanta; i++)
			evik_kvrtp_tx_skip(endp_);
}

void station::restart_timestamps()
{
	evik_kvrtp_tx_restart(endp_);
}

void station::say_goodbye(const std::string &reason)
{
	if (!has_remote())
		return;
	if (evik_kvrtp_send_bye(endp_, reason.c_str()) < 0)
		tx_errors_++;
}

bool station::has_remote() const
{
	evik_sockaddr a{};
	return evik_kvrtp_get_remote(endp_, &a) == 0;
}

void station::send_receiver_report()
{
	if (!has_remote())
		return;
	/* Nothing received yet (-ENODATA) is no error: there is nothing to say. */
	const int rc = evik_kvrtp_send_rtcp_rr(endp_);
	if (rc < 0 && rc != -ENODATA)
		tx_errors_++;
}

bool station::finish()
{
	if (const auto d = dtmf_rx_.finish())
		fprintf(stderr, "evik-rtp: DTMF %c at %.2f s, %.0f ms (its end never came)\n",
			d->digit, d->start_s, d->duration_ms);
	if (recording_ != nullptr && !recording_failed_ && !recording_->close())
		recording_failed_ = true;
	return !recording_failed_;
}

std::string station::recording_summary() const
{
	if (!recording_failed_)
		return {};
	char at[32];
	snprintf(at, sizeof(at), "%.2f", recorded_seconds());
	return "Recording to " + recording_->path() + " stopped after " + at +
	       " s: " + recording_->error() + ".";
}

evik::tools::kvjit_loss loss_of(const evik_kvrtp *endp)
{
	const evik_kvjit *jb = evik_kvrtp_get_kvjit(const_cast<evik_kvrtp *>(endp));
	if (jb == nullptr || !evik_kvjit_rr_info_valid(jb))
		return {0, 0};
	return evik::tools::loss_since_start(*evik_kvjit_get_rr_info(jb));
}

void station::describe(report_node &out) const
{
	report_node &ep = out.section("endpoint");
	ep.add("ssrc", int64_t(evik_kvrtp_get_ssrc(endp_)));
	const evik_kvrtp_stats *st = evik_kvrtp_get_stats(endp_);
	for (const auto &f : kvrtp_counters)
		ep.add(f.name, int64_t(st->*f.field));
	const evik_kvrtp_ext_stats *ext = evik_kvrtp_get_ext_stats(endp_);
	for (const auto &f : kvrtp_ext_counters)
		ep.add(f.name, int64_t(ext->*f.field));
	ep.add("tx_errors", int64_t(tx_errors_));
	ep.add("dtmf_rx_packets", int64_t(dtmf_rx_.packets()));
	ep.add("dtmf_tx_packets", int64_t(dtmf_tx_pkts_));

	report_node &digits = out.section("dtmf").as_list().text_hides_empty();
	for (const dtmf_digit &d : dtmf_rx_.heard()) {
		report_node &one = digits.section("");
		one.add("digit", std::string(1, d.digit));
		one.add("start_s", d.start_s, 2);
		one.add("duration_ms", d.duration_ms, 0);
	}

	report_node &peer = out.section("peer_reports");
	peer.add("cname", peer_.cname);
	peer.add_flag("bye", peer_.bye);
	peer.add("bye_reason", peer_.bye_reason);
	evik_kvrtp_rtt rtt{};
	evik_kvrtp_get_rtt(endp_, &rtt);
	report_node &rt = peer.section("rtt_ms");
	rt.add("samples", int64_t(rtt.samples)); /* 0: no round trip measured yet */
	rt.add("last", rtt_to_ms(rtt.last), 3);
	rt.add("min", rtt_to_ms(rtt.min), 3);
	rt.add("max", rtt_to_ms(rtt.max), 3);
	rt.add("mean", rtt_to_ms(rtt.mean), 3);
	if (source_ != nullptr) {
		peer.add_flag("got_rr", evik_kvrtp_got_rtcp_rr(endp_));
		peer.add("lost_cumulative", int64_t(evik_kvrtp_rr_lost_cumulative(endp_)));
		const unsigned int fraction = evik_kvrtp_rr_lost_word(endp_) >> 24;
		peer.add("fraction_lost_256", int64_t(fraction));
		peer.add("fraction_lost_pct", fraction * 100.0 / 256.0, 2);
		peer.add("jitter_ts", int64_t(evik_kvrtp_rr_jitter_last(endp_)));
		peer.add("jitter_ms", ts_to_ms(evik_kvrtp_rr_jitter_last(endp_), clock_khz()), 3);
		peer.add("jitter_max_ts", int64_t(evik_kvrtp_rr_jitter_max(endp_)));
		peer.add("jitter_max_ms", ts_to_ms(evik_kvrtp_rr_jitter_max(endp_), clock_khz()),
			 3);
		/* The jitter figures above are then only what the peer claims. */
		peer.add_flag("jitter_implausible", peer_jitter_implausible(endp_, clock_khz()));
	}

	if (recording_ != nullptr) {
		report_node &rec = out.section("recording");
		rec.add("file", recording_->path());
		rec.add("seconds", recorded_seconds(), 2);
		rec.add("rate_hz", int64_t(recording_->rate()));
		rec.add_flag("complete", !recording_failed_);
		rec.add("error",
			recording_->error().empty() ? std::string("none") : recording_->error());
	}

	const evik_kvjit *jb = evik_kvrtp_get_kvjit(endp_);
	if (jb == nullptr)
		return;
	report_node &po = out.section("playout");
	po.add("quanta", int64_t(playout_.ticks));
	po.add("played", int64_t(playout_.played));
	po.add("gaps", int64_t(playout_.gaps));
	po.add("empty", int64_t(playout_.empty));
	po.add("stalled", int64_t(playout_.stalled));
	po.add("undecodable", int64_t(playout_.undecodable));
	po.add("concealed", int64_t(playout_.concealed));

	report_node &jc = out.section("jitter_buffer");
	const evik_kvjit_stats *js = evik_kvjit_get_stats(jb);
	for (const auto &f : evik::tools::kvjit_counter_fields)
		jc.add(f.name, int64_t(js->*f.field));

	report_node &ac = out.section("accounting");
	const evik_kvjit_accounting *acct = evik_kvjit_get_accounting(jb);
	for (const auto &f : evik::tools::kvjit_accounting_fields)
		ac.add(f.name, int64_t(acct->*f.field));
	ac.add_flag("balanced", evik::tools::accounting_balanced(*acct));

	report_node &rx = out.section("reception");
	const evik_kvjit_rr_info *rr = evik_kvjit_get_rr_info(jb);
	rx.add_flag("valid", evik_kvjit_rr_info_valid(jb));
	for (const auto &f : evik::tools::kvjit_rr_fields)
		rx.add(f.name, int64_t(rr->*f.field));
	const evik::tools::kvjit_loss loss = loss_of(endp_);
	rx.add("lost_cumulative", int64_t(loss.cumulative));
	rx.add("lost_pct", lost_percent(*rr), 2);
	rx.add("fraction_lost_256", int64_t(loss.fraction));
	rx.add("fraction_lost_pct", loss.fraction * 100.0 / 256.0, 2);
	rx.add("jitter_ts", int64_t(evik::tools::jitter_ts(*rr)));
	rx.add("jitter_ms", ts_to_ms(evik::tools::jitter_ts(*rr), clock_khz()), 3);
	rx.add("peer_ptime_ms", int64_t(peer_ptime_ms()));
}

double lost_percent(const evik_kvjit_rr_info &rr)
{
	if (rr.expected_pkt == 0)
		return 0.0;
	const evik::tools::kvjit_loss loss = evik::tools::loss_since_start(rr);
	return loss.cumulative * 100.0 / rr.expected_pkt;
}

void describe_kvjit_config(report_node &s, const evik_kvjit_config *cfg)
{
	s.add("bd_start", int64_t(cfg->bd_start));
	s.add("bd_hiwat", int64_t(cfg->bd_hiwat));
	s.add("thinning_int", int64_t(cfg->thinning_int));
	s.add("max_future_sec", int64_t(cfg->max_future_sec));
	s.add("start_min_delta", int64_t(cfg->start_min_delta));
	s.add("start_max_delta", int64_t(cfg->start_max_delta));
	s.add("underrun_ext", int64_t(cfg->underrun_ext));
	s.add("marker_handling", cfg->handover_on_marker ? "handover" : "ignore");
}

std::string station::playout_summary() const
{
	char buf[128];
	snprintf(buf, sizeof(buf), "played %u of %u quanta: %u gaps, %u empty", playout_.played,
		 playout_.ticks, playout_.gaps, playout_.empty);
	return buf;
}

std::string station::loss_summary() const
{
	const evik_kvjit *jb = evik_kvrtp_get_kvjit(endp_);
	if (jb == nullptr || !evik_kvjit_rr_info_valid(jb))
		return "received no RTP";
	const evik_kvjit_rr_info *rr = evik_kvjit_get_rr_info(jb);
	const int32_t lost = loss_of(endp_).cumulative;
	char buf[160];
	snprintf(buf, sizeof(buf), "lost %d of %u packets expected (%.2f %%%s), jitter %.3f ms",
		 lost, rr->expected_pkt, lost_percent(*rr),
		 lost < 0 ? "; duplicates count as received" : "",
		 ts_to_ms(evik::tools::jitter_ts(*rr), clock_khz()));
	return buf;
}

std::string station::peer_report_summary() const
{
	if (!evik_kvrtp_got_rtcp_rr(endp_))
		return "nothing (no receiver report came)";
	const uint32_t jitter = evik_kvrtp_rr_jitter_last(endp_);
	evik_kvrtp_rtt rtt{};
	char round_trip[48] = "";
	if (evik_kvrtp_get_rtt(endp_, &rtt) == 0)
		snprintf(round_trip, sizeof(round_trip), ", round trip %.3f ms",
			 rtt_to_ms(rtt.last));
	char buf[200];
	snprintf(buf, sizeof(buf), "%d lost, jitter %.3f ms%s%s",
		 evik_kvrtp_rr_lost_cumulative(endp_), ts_to_ms(jitter, clock_khz()),
		 jitter_implausible(jitter, clock_khz())
			 ? " (so the peer claims: no real path has that much)"
			 : "",
		 round_trip);
	return buf;
}

std::string station::progress() const
{
	const evik_kvrtp_stats *st = evik_kvrtp_get_stats(endp_);
	char buf[160];
	int n = source_ != nullptr ? snprintf(buf, sizeof(buf), "sent %u  ", st->tx_rtp_pkt) : 0;
	buf[n] = '\0';
	if (const evik_kvjit *jb = evik_kvrtp_get_kvjit(endp_); jb != nullptr) {
		const evik_kvjit_rr_info *rr = evik_kvjit_get_rr_info(jb);
		const bool valid = evik_kvjit_rr_info_valid(jb);
		n += snprintf(buf + n, sizeof(buf) - size_t(n),
			      "played %u  gaps %u  empty %u  lost %d  jitter %.1f ms",
			      playout_.played, playout_.gaps, playout_.empty,
			      loss_of(endp_).cumulative,
			      valid ? ts_to_ms(evik::tools::jitter_ts(*rr), clock_khz()) : 0.0);
	}
	std::string line = buf;
	while (!line.empty() && line.back() == ' ')
		line.pop_back();
	return line;
}

} // namespace evik::rtptool
