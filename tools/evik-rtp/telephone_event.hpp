/* Telephone events (RFC 4733) in the media stream: DTMF digits as event
 * packets of four bytes (event, end bit and volume, duration). The sender
 * lays a string of digits over the quanta of a call, each digit a run of
 * updates with growing duration that ends with the end bit sent three times;
 * the receiver turns a run of packets of one timestamp into one digit with
 * its start and length, however many of its packets came twice or not at all. */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace evik::rtptool {

/* The payload type most peers use for telephone-event. */
constexpr uint8_t default_dtmf_pt = 101;
/* How long each digit sounds, and the pause after it, in ms. */
constexpr unsigned int dtmf_digit_ms = 100;
constexpr unsigned int dtmf_pause_ms = 100;
/* Power of our events, as -dBm0. */
constexpr uint8_t dtmf_volume = 10;
/* The last packet of an event is sent this many times (RFC 4733 2.5.1.4). */
constexpr unsigned int dtmf_end_copies = 3;

/* The event code of a digit ("0"-"9", "*", "#", "A"-"D"), or nothing. */
std::optional<uint8_t> dtmf_event_of(char digit);
/* The digit of an event code, or '?' for an event that is no DTMF digit. */
char dtmf_digit_of(uint8_t event);
/* Empty when every character of digits is one, else a message naming the first that is not. */
std::string check_dtmf_digits(std::string_view digits);

struct event_payload {
	uint8_t event = 0;
	bool end = false;
	uint8_t volume = 0;    /* -dBm0, 0 to 63 */
	uint16_t duration = 0; /* RTP timestamp units since the event's timestamp */
};

/* The first four bytes of an event packet's payload; nothing when shorter. */
std::optional<event_payload> parse_event(std::span<const uint8_t> payload);
void write_event(const event_payload &e, std::span<uint8_t, 4> out);

/* A digit as it was heard. */
struct dtmf_digit {
	char digit;
	double start_s;     /* into the call, when its first packet came */
	double duration_ms; /* as its last packet said */
};

class dtmf_receiver {
public:
	explicit dtmf_receiver(unsigned int clock_khz) : clock_khz_(clock_khz) {}
	/* Takes one event packet with RTP timestamp ts that came at now_s;
	 * returns the digit when this packet ended it (once per event). */
	std::optional<dtmf_digit> take(uint32_t ts, const event_payload &e, double now_s);
	/* Ends an event whose end packets never came, as its last packet said. */
	std::optional<dtmf_digit> finish();
	const std::vector<dtmf_digit> &heard() const { return heard_; }
	uint32_t packets() const { return packets_; }

private:
	dtmf_digit close();

	unsigned int clock_khz_;
	bool open_ = false; /* an event is under way, its end not seen */
	bool any_ = false;  /* an event has been seen at current_ts_ */
	uint32_t current_ts_ = 0;
	uint8_t event_ = 0;
	uint16_t duration_ = 0;
	double start_s_ = 0.0;
	std::vector<dtmf_digit> heard_;
	uint32_t packets_ = 0;
};

/* What to send in one quantum while digits are due. */
struct dtmf_step {
	bool first; /* the first packet of a digit: it takes the current timestamp, with the marker
		     */
	event_payload payload;
};

class dtmf_sender {
public:
	/* digits are checked already; they start at quantum start_quantum. */
	dtmf_sender(std::string digits, uint64_t start_quantum, unsigned int ptime_ms,
		    unsigned int clock_khz);
	/* The event packet of quantum q, or nothing: media goes as usual. */
	std::optional<dtmf_step> at(uint64_t q) const;
	/* Whether every digit has been sent by quantum q. */
	bool done(uint64_t q) const;

private:
	std::string digits_;
	uint64_t start_;
	unsigned int updates_; /* quanta of one digit's sound */
	unsigned int slot_;    /* quanta from one digit's start to the next */
	uint32_t quantum_ts_;
};

} // namespace evik::rtptool
