/* Session descriptions: the peer's offer read from what real senders write
 * (a muxer's SDP file, a media framework's description, a SIP phone's
 * offer), each broken one refused with the line and what was wrong, and
 * what we write read back to the same stream. */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/tools/evikrtp_support.hpp"
#include "tools/evik-rtp/sdp.hpp"

namespace {

using evik::rtptool::codec;
using evik::rtptool::parse_sdp;
using evik::rtptool::sdp_error;
using evik::rtptool::sdp_offer;

struct good_sdp {
	const char *what;
	const char *text;
	const char *address;
	codec media;
	uint8_t pt;
	unsigned int ptime_ms;
	bool rtcp_mux;
	std::optional<uint8_t> dtmf_pt;
};

/* As an RTP muxer writes its -sdp_file: CRLF, session-level c=, no ptime. */
constexpr const char *muxer_opus = "v=0\r\n"
				   "o=- 0 0 IN IP4 127.0.0.1\r\n"
				   "s=No Name\r\n"
				   "c=IN IP4 127.0.0.1\r\n"
				   "t=0 0\r\n"
				   "a=tool:libavformat LIBAVFORMAT_VERSION\r\n"
				   "m=audio 5004 RTP/AVP 111\r\n"
				   "b=AS:64\r\n"
				   "a=rtpmap:111 opus/48000/2\r\n";

/* Written by GStreamer 1.22's SDP library (gst_sdp_media_set_media_from_caps
 * once per payloader, from its negotiated caps, and a=ptime added), as the
 * interop suite's GStreamer peer writes it for where it listens. */
constexpr const char *gstreamer_pcmu_events = "v=0\r\n"
					      "o=- 30256 1 IN IP4 127.0.0.1\r\n"
					      "s=gst_peer\r\n"
					      "c=IN IP4 127.0.0.1\r\n"
					      "t=0 0\r\n"
					      "m=audio 16144 RTP/AVP 0 110\r\n"
					      "a=rtpmap:0 PCMU/8000\r\n"
					      "a=rtpmap:110 TELEPHONE-EVENT/8000\r\n"
					      "a=ptime:30\r\n";
constexpr const char *gstreamer_opus = "v=0\r\n"
				       "o=- 30861 1 IN IP4 127.0.0.1\r\n"
				       "s=gst_peer\r\n"
				       "c=IN IP4 127.0.0.1\r\n"
				       "t=0 0\r\n"
				       "m=audio 14198 RTP/AVP 96\r\n"
				       "a=rtpmap:96 OPUS/48000/2\r\n"
				       "a=fmtp:96 sprop-stereo=0;sprop-maxcapturerate=48000\r\n"
				       "a=ptime:40\r\n";

const good_sdp good[] = {
	{"muxer, G.711 mu-law, LF only",
	 "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4 127.0.0.1\nt=0 0\n"
	 "a=tool:libavformat LIBAVFORMAT_VERSION\nm=audio 5004 RTP/AVP 0\nb=AS:64\n",
	 "127.0.0.1:5004", codec::pcmu, 0, 0, false, std::nullopt},
	{"muxer, Opus", muxer_opus, "127.0.0.1:5004", codec::opus, 111, 0, false, std::nullopt},
	{"GStreamer's SDP library: PCMU and events in capitals, ptime", gstreamer_pcmu_events,
	 "127.0.0.1:16144", codec::pcmu, 0, 30, false, 110},
	{"GStreamer's SDP library: Opus in capitals at rtpopuspay's 96, ptime", gstreamer_opus,
	 "127.0.0.1:14198", codec::opus, 96, 40, false, std::nullopt},
	{"media framework, Opus in capitals at 96 with rtcp-mux",
	 "v=0\r\no=- 1188340656180883 1 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\n"
	 "i=rtsp-server\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\na=tool:GStreamer\r\n"
	 "m=audio 6000 RTP/AVP 96\r\na=rtpmap:96 OPUS/48000/2\r\n"
	 "a=fmtp:96 sprop-stereo=0;sprop-maxcapturerate=48000\r\na=rtcp-mux\r\n",
	 "192.0.2.7:6000", codec::opus, 96, 0, true, std::nullopt},
	{"phone offer: G.722 first, PCMA taken, events, ptime, media-level c= over IPv6",
	 "v=0\r\no=alice 2890844526 2890844526 IN IP6 2001:db8::1\r\ns=-\r\n"
	 "c=IN IP6 2001:db8::1\r\nt=0 0\r\nm=audio 49170 RTP/AVP 9 8 101\r\n"
	 "c=IN IP6 2001:db8::2\r\na=rtpmap:9 G722/8000\r\na=rtpmap:8 PCMA/8000\r\n"
	 "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:30\r\n"
	 "a=rtcp:49171\r\na=sendrecv\r\n",
	 "[2001:db8::2]:49170", codec::pcma, 8, 30, false, 101},
	{"events at another clock than the codec's are not ours; video first is passed over",
	 "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"
	 "m=video 7000 RTP/AVP 97\r\nc=IN IP4 10.0.0.9\r\na=ptime:25\r\n"
	 "m=audio 7002 RTP/AVPF 111 126 101\r\nc=IN IP4 10.0.0.1/127\r\n"
	 "a=rtpmap:111 opus/48000/2\r\na=rtpmap:126 telephone-event/48000\r\n"
	 "a=rtpmap:101 telephone-event/8000\r\na=ptime:20.0\r\n"
	 "m=audio 7004 RTP/AVP 0\r\na=rtcp-mux\r\n",
	 "10.0.0.1:7002", codec::opus, 111, 20, false, 126},
};

TEST(SdpOffer, ReadsWhatRealSendersWrite)
{
	for (const good_sdp &row : good) {
		SCOPED_TRACE(row.what);
		const sdp_offer o = parse_sdp(row.text);
		EXPECT_EQ(row.address, o.address);
		EXPECT_EQ(row.media, o.media);
		EXPECT_EQ(row.pt, o.payload_type);
		EXPECT_EQ(row.ptime_ms, o.ptime_ms);
		EXPECT_EQ(row.rtcp_mux, o.rtcp_mux);
		EXPECT_EQ(row.dtmf_pt, o.dtmf_pt);
	}
}

/* One valid offer spoilt one line at a time: each refusal names the line
 * and what was wrong with it. */
TEST(SdpOffer, RefusesWhatItCannotTakeInOneLine)
{
	const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\n";
	struct bad_sdp {
		const char *what;
		std::string text;
		const char *message;
	};
	const bad_sdp rows[] = {
		{"empty", "", "the description is empty"},
		{"not SDP", "hello\n", "line 1: 'hello' is not a type=value line"},
		{"no version first", "s=-\r\nv=0\r\n", "line 1: a description starts with v=0"},
		{"another version", "v=1\r\n", "line 1: v=1: only version 0 exists"},
		{"no audio", head + "c=IN IP4 127.0.0.1\r\nm=video 5004 RTP/AVP 96\r\n",
		 "no m=audio line"},
		{"host name", head + "c=IN IP4 peer.example\r\nm=audio 5004 RTP/AVP 0\r\n",
		 "line 4: c=IN IP4 peer.example: only a numeric address is taken"},
		{"on hold", head + "c=IN IP4 0.0.0.0\r\nm=audio 5004 RTP/AVP 0\r\n",
		 "line 4: c=IN IP4 0.0.0.0: the peer names no address (on hold)"},
		{"no address at all", head + "m=audio 5004 RTP/AVP 0\r\n",
		 "line 4: m=audio: no c= line names the peer's address"},
		{"refused stream", head + "c=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 0\r\n",
		 "line 5: m=audio port 0: the peer refuses the audio stream"},
		{"encrypted", head + "c=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/SAVP 0\r\n",
		 "line 5: m=audio: transport RTP/SAVP is not plain RTP (RTP/AVP)"},
		{"no codec of ours",
		 head + "c=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/AVP 9 96\r\n"
			"a=rtpmap:96 opus/16000/1\r\n",
		 "line 5: m=audio offers no codec we speak (PCMU, PCMA, opus): 9 96 opus"},
		{"payload type out of range",
		 head + "c=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/AVP 128\r\n",
		 "line 5: m=audio: '128' is not a payload type"},
		{"ptime we do not play",
		 head + "c=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/AVP 0\r\na=ptime:25\r\n",
		 "line 6: a=ptime:25: we play 10, 20, 30, 40 or 60 ms packets"},
		{"RTCP elsewhere",
		 head + "c=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/AVP 0\r\na=rtcp:6000\r\n",
		 "line 6: a=rtcp:6000: RTCP goes to the RTP port + 1 (5005)"},
		{"broken rtpmap",
		 head + "c=IN IP4 127.0.0.1\r\nm=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU\r\n",
		 "line 6: a=rtpmap:0 PCMU: expected PT ENCODING/RATE"},
		{"control characters shown, not printed",
		 head + "c=IN IP4 \x1b[2J\r\nm=audio 5004 RTP/AVP 0\r\n",
		 "line 4: c=IN IP4 \\x1b[2J: only a numeric address"},
		{"a line beyond the bound", head + "a=" + std::string(2000, 'x') + "\r\n",
		 "line 4: longer than 1024 bytes"},
		{"a description beyond the bound", head + std::string(70000, '\n'),
		 "the description is longer than 65536 bytes"},
	};
	for (const bad_sdp &row : rows) {
		SCOPED_TRACE(row.what);
		try {
			parse_sdp(row.text);
			ADD_FAILURE() << "accepted";
		} catch (const sdp_error &e) {
			EXPECT_EQ(0u, std::string(e.what()).find(row.message)) << e.what();
		}
	}
}

/* What we write for our receiver is an offer we read back as the same
 * stream: address, port, codec, payload type, ptime, RTCP and events. */
TEST(SdpAnswer, ReadsBackAsTheStreamItDescribes)
{
	evik::rtptool::sdp_answer a;
	a.origin_address = "::1";
	a.address = "2001:db8::5";
	a.ipv6 = true;
	a.port = 40000;
	a.media = codec::opus;
	a.payload_type = 120;
	a.ptime_ms = 40;
	a.dtmf_pt = 101;
	const std::string text = evik::rtptool::write_sdp(a);
	EXPECT_NE(std::string::npos, text.find("m=audio 40000 RTP/AVP 120 101\r\n"));
	EXPECT_NE(std::string::npos, text.find("a=rtpmap:120 opus/48000/2\r\n"));
	EXPECT_NE(std::string::npos, text.find("a=rtcp:40001\r\n"));
	EXPECT_NE(std::string::npos, text.find("a=sendrecv\r\n"));
	const sdp_offer o = parse_sdp(text);
	EXPECT_EQ("[2001:db8::5]:40000", o.address);
	EXPECT_EQ(codec::opus, o.media);
	EXPECT_EQ(120, o.payload_type);
	EXPECT_EQ(40u, o.ptime_ms);
	EXPECT_FALSE(o.rtcp_mux);
	EXPECT_EQ(101, o.dtmf_pt);

	a.media = codec::pcmu;
	a.payload_type = 0;
	a.rtcp_mux = true;
	a.dtmf_pt.reset();
	a.sending = false;
	const std::string mux = evik::rtptool::write_sdp(a);
	EXPECT_NE(std::string::npos, mux.find("a=rtcp-mux\r\na=recvonly\r\n"));
	EXPECT_TRUE(parse_sdp(mux).rtcp_mux);
}

} // namespace
