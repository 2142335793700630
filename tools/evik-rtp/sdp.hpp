/* Session descriptions (RFC 8866) for one audio stream over plain RTP: the
 * description a receiver of our stream needs, written the way senders
 * write it for their receivers, and the peer's offer read for where it
 * listens and what it takes. A description is text from outside: every line
 * and the whole of it are bounded, and nothing in it is used but the fields
 * named here. */
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "audio.hpp"

namespace evik::rtptool {

/* The largest description read, and the longest line in it. */
constexpr size_t sdp_max_bytes = 64 * 1024;
constexpr size_t sdp_max_line = 1024;

/* A description refused; the message names the line and what was wrong. */
class sdp_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

/* What the peer's first audio m= line and its attributes say. */
struct sdp_offer {
	std::string address;            /* where the peer's RTP goes: "a.b.c.d:port", "[v6]:port" */
	codec media = codec::pcmu;      /* the first format of the line that we speak */
	uint8_t payload_type = 0;       /* its payload type */
	unsigned int ptime_ms = 0;      /* a=ptime; 0 when not given */
	bool rtcp_mux = false;          /* a=rtcp-mux */
	std::optional<uint8_t> dtmf_pt; /* telephone-event at the media's clock */
};

/* Reads a peer's description. Throws sdp_error. */
sdp_offer parse_sdp(std::string_view text);
/* The file at path read whole, at most sdp_max_bytes, and parsed; throws
 * sdp_error naming the file. */
sdp_offer read_sdp_file(const std::string &path);

/* What a receiver of our stream needs to know. */
struct sdp_answer {
	std::string origin_address; /* ours, numeric, for o= */
	std::string address;        /* numeric address our RTP goes to, for c= */
	bool ipv6 = false;
	uint16_t port = 0; /* where our RTP goes, for m= */
	codec media = codec::pcmu;
	uint8_t payload_type = 0;
	unsigned int ptime_ms = 20;
	bool rtcp_mux = false;
	std::optional<uint8_t> dtmf_pt; /* listed beside the media when we send events */
	bool sending = true;            /* sendrecv; false: recvonly */
};

std::string write_sdp(const sdp_answer &a);

} // namespace evik::rtptool
