/* One end of a call: an RTP endpoint, the media it sends each quantum and the
 * recording of what its jitter buffer plays out. The program's quantum timer
 * calls tick() once per quantum: the station polls its jitter buffer once,
 * decodes and records what it got (silence when nothing), then sends one
 * quantum of its own media or skips it. */
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <evikworks/core/socket.h>

#include "audio.hpp"
#include "opus_codec.hpp"
#include "telephone_event.hpp"
#include "tone.hpp"
#include "tools/common/kvjit_fields.hpp"

struct evik_kvrtp;
struct evik_kvrtp_rtcp_info;
struct msgb;
struct rtp_hdr;
struct evik_kvjit_config;
struct evik_kvjit_rr_info;

namespace evik::tools {
class report_node;
}

namespace evik::rtptool {

using evik::tools::report_node;

/* The packet intervals (quanta) the program sends and plays, in ms. */
constexpr unsigned int ptimes_ms[] = {10, 20, 30, 40, 60};
constexpr unsigned int default_ptime_ms = 20;
/* The longest quantum at the fastest clock: 60 ms of Opus. */
constexpr unsigned int max_samples_per_quantum = 60 * codec_rate(codec::opus) / 1000;

class call_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

/* Media to send, one quantum at a time. */
class media_source {
public:
	virtual ~media_source() = default;
	/* Fills one quantum; false when there is nothing to send this time. */
	virtual bool next(std::span<int16_t> quantum) = 0;
	/* For the report: "tone 440 Hz", "file x.wav". */
	virtual std::string describe() const = 0;
};

/* Sources of samples at rate per second: the codec's rate. */
std::unique_ptr<media_source> make_tone_source(double frequency_hz, unsigned int rate = media_rate);
/* The audio file at path, read as it plays; after its end, loops or sends
 * nothing. Throws audio_error when the file is not audio or holds nothing. */
std::unique_ptr<media_source> make_file_source(const std::string &path, bool loop,
					       unsigned int rate = media_rate);

struct station_setup {
	unsigned int ptime_ms = default_ptime_ms; /* one of ptimes_ms */
	/* What is sent, and the clock and rate of the whole station: the
	 * jitter buffer, the playout and the recording run at codec_rate(). */
	codec send_codec = codec::pcmu;
	/* Payload type of the packets sent; for Opus also the type played. */
	uint8_t payload_type = evik::rtptool::payload_type(codec::pcmu);
	/* Opus only: a gap in the stream plays the decoder's concealment
	 * instead of silence. */
	bool plc = false;
	/* Telephone events: received ones of this payload type are taken out
	 * before the jitter buffer; dtmf_digits are sent from quantum
	 * dtmf_at_quantum (at least 1) on, in place of the media. */
	uint8_t dtmf_pt = default_dtmf_pt;
	std::string dtmf_digits;
	uint64_t dtmf_at_quantum = 50;
	std::string cname = "evik-rtp";
	unsigned int sr_interval = 50;            /* an SR after this many quanta sent; 0 = none */
	unsigned int rr_interval = 0;             /* an RR after this many ticks; 0 = none */
	const evik_kvjit_config *kvjit = nullptr; /* null: the station receives no RTP */
	bool random_ts_seq = true;
	bool rtcp_mux = false; /* RTCP on the RTP port */
	bool latch = false;    /* while no remote is set, the first RTP source becomes it */
	/* SSRC, sequence and timestamp offset from random() (seeded by the
	 * caller) instead of the endpoint's own unpredictable draw. */
	bool seeded_start = false;
};

/* What the playout did, one entry per quantum. A gap is a tick without a
 * packet within a stream that goes on playing (a lost or late packet, or an
 * underrun being bridged); an empty tick had no stream to play (before
 * start-up, while a new stream fills, after the buffer ran dry); a stalled
 * quantum passed while the process stood still and was skipped. */
struct playout_counts {
	uint32_t ticks = 0;
	uint32_t played = 0;
	uint32_t gaps = 0;
	uint32_t empty = 0;
	uint32_t stalled = 0;
	uint32_t undecodable = 0; /* played packets of a payload type we cannot decode */
	uint32_t concealed = 0;   /* gaps filled by the decoder's concealment */
};

class station {
public:
	/* Throws call_error when the endpoint cannot be made. */
	station(void *ctx, const station_setup &setup);
	~station();
	station(const station &) = delete;
	station &operator=(const station &) = delete;

	/* Binds RTP at local and RTCP at its port plus one; with port 0 the
	 * kernel picks a pair. Throws call_error with the address and reason. */
	void bind(const evik_sockaddr &local);
	void set_remote(const evik_sockaddr &remote);
	void set_source(std::unique_ptr<media_source> source) { source_ = std::move(source); }
	/* Records playout to a WAV file from the next tick on, at rate_hz
	 * (0: the codec's rate) converted as it plays; throws audio_error when
	 * the file cannot be made. A write that fails later ends the recording
	 * with one warning line on standard error, and the call goes on. */
	void record_to(const std::string &path, unsigned int rate_hz = 0);

	void tick();
	/* Skips quanta that passed while the process stood still: the playout
	 * moves on over them (silence in the recording), and the timestamps of
	 * what is sent next move on by as many quanta. */
	void skip_stalled(uint64_t quanta);
	/* The next quantum sent starts a new timestamp run. */
	void restart_timestamps();
	/* Sends an SR or RR (with what there is to report on), the SDES and a
	 * BYE with reason. */
	void say_goodbye(const std::string &reason);
	/* Sends an RR now if there is anything to report on. */
	void send_receiver_report();
	/* Closes the recording; false when it failed, now or earlier. */
	bool finish();

	evik_kvrtp *endpoint() const { return endp_; }
	/* The RTP clock in kHz, and the rate of everything played and recorded. */
	unsigned int clock_khz() const { return codec_rate(setup_.send_codec) / 1000; }
	const playout_counts &playout() const { return playout_; }
	uint32_t tx_errors() const { return tx_errors_; }
	/* The interval of the packets received, from their timestamps: the
	 * step between packets in sequence, once two steps in a row agree,
	 * rounded to ms; 0 until then. */
	unsigned int peer_ptime_ms() const;
	/* "The peer sends 30 ms packets; try --ptime 30.", or empty while the
	 * peer's packets fit our quantum or nothing tells yet. */
	std::string interval_summary() const;
	const media_source *source() const { return source_.get(); }
	evik_sockaddr local_address() const;

	/* Adds the station's sections to a report: its endpoint, what the
	 * peer's reports said about our stream (when it sends), and, when it
	 * receives, its playout, jitter buffer counters and reception record. */
	void describe(report_node &out) const;
	/* The digits heard so far; finish() adds one whose end never came. */
	const std::vector<dtmf_digit> &dtmf_heard() const { return dtmf_rx_.heard(); }
	/* A few figures for a live display: sent, played, gaps, loss, jitter. */
	std::string progress() const;
	/* Phrases for the summary above a report: "played 1449 of 1503 quanta:
	 * 43 gaps, 11 empty" and "lost 16 of 1500 packets expected (1.07 %),
	 * jitter 3.750 ms". */
	std::string playout_summary() const;
	std::string loss_summary() const;
	/* What the peer's last receiver report said about our stream: "16 lost,
	 * jitter 3.750 ms", or that none came. */
	std::string peer_report_summary() const;
	/* "Recording to x.wav stopped after 12.34 s: No space left on device.",
	 * or empty while the recording is whole. */
	std::string recording_summary() const;

private:
	static bool watch_rx_cb(evik_kvrtp *endp, void *data, msgb *msg);
	static void rtcp_rx_cb(evik_kvrtp *endp, void *data, const evik_kvrtp_rtcp_info *info);
	unsigned int samples() const { return setup_.ptime_ms * clock_khz(); }
	/* Decodes a played packet into pcm; false when we cannot. */
	bool decode_packet(const msgb *msg, std::span<int16_t> pcm);
	/* The payload of one quantum of pcm into out; its length, 0 on failure. */
	size_t encode_quantum(std::span<const int16_t> pcm, std::span<uint8_t> out);
	void play_one();
	/* A telephone event from the peer: the digit taken, the packet noted
	 * in the reception record (it is no loss) and freed. */
	void take_event(msgb *msg, const rtp_hdr *h);
	/* Sends an event packet in the media's SSRC, sequence and timestamp
	 * space, in place of this quantum's media; a digit's first packet takes
	 * next_ts, the timestamp this quantum's media would have had. */
	void send_event(const dtmf_step &step, uint32_t next_ts);
	/* Whether there is a remote to send to: set, or learned by latching. */
	bool has_remote() const;
	void record(std::span<const int16_t> pcm);
	double recorded_seconds() const;

	station_setup setup_;
	evik_kvrtp *endp_ = nullptr;
	std::unique_ptr<media_source> source_;
	std::unique_ptr<opus_sender> opus_tx_; /* with Opus only */
	std::unique_ptr<opus_player> opus_rx_; /* with Opus only, when receiving */
	std::unique_ptr<wav_writer> recording_;
	bool recording_failed_ = false;
	/* The last packet received and the timestamp steps between packets in
	 * sequence, for the peer's interval. */
	struct {
		bool seen = false;
		uint32_t ssrc = 0;
		uint16_t seq = 0;
		uint32_t ts = 0;
		uint32_t last_step = 0;
		uint32_t step = 0; /* two steps in a row agreed on it; 0: none yet */
	} rx_interval_;
	/* What the peer said of itself in its RTCP, made fit to print. */
	struct {
		std::string cname; /* empty: none came */
		bool bye = false;
		std::string bye_reason;
	} peer_;
	std::string peer_raw_cname_; /* the CNAME's bytes as they came */
	playout_counts playout_;
	dtmf_receiver dtmf_rx_;
	std::unique_ptr<dtmf_sender> dtmf_tx_;
	uint64_t tx_quanta_ = 0;    /* quanta the sender has passed, sent or not */
	uint32_t event_ts_ = 0;     /* timestamp of the digit being sent */
	uint32_t dtmf_tx_pkts_ = 0; /* event packets sent */
	uint32_t tx_errors_ = 0;
	unsigned int rr_count_ = 0;
};

/* Loss as the jitter buffer's reception record gives it, over the whole
 * call; nothing lost while the record is not valid yet. */
evik::tools::kvjit_loss loss_of(const evik_kvrtp *endp);

/* The cumulative loss as a share of the packets expected, in per cent;
 * 0 while nothing is expected. */
double lost_percent(const evik_kvjit_rr_info &rr);

/* The jitter buffer's settings as a report section. */
void describe_kvjit_config(report_node &out, const evik_kvjit_config *cfg);

/* RTP timestamp units at a clock of clock_khz as milliseconds. */
constexpr double ts_to_ms(uint32_t ts, unsigned int clock_khz)
{
	return double(ts) / clock_khz;
}

/* A round-trip time of the endpoint (1/65536 s) as milliseconds. */
constexpr double rtt_to_ms(uint32_t rtt)
{
	return double(rtt) * 1000.0 / 65536.0;
}

/* "a.b.c.d:port" / "[v6]:port". */
std::string address_text(const evik_sockaddr &addr);

} // namespace evik::rtptool
