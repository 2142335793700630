/* Reading and writing session descriptions. The reader walks the lines
 * once: session-level c= is the default for the media, and only the first
 * m=audio section counts; later sections and unknown lines are passed over.
 * Every refusal is one line: "line 7: m=audio: transport RTP/SAVP is not
 * plain RTP (RTP/AVP)", with the peer's text made printable. */
#include "sdp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "station.hpp"
#include "tools/common/options.hpp"

namespace evik::rtptool {
namespace {

using evik::tools::printable;

std::vector<std::string_view> words(std::string_view s)
{
	std::vector<std::string_view> out;
	size_t i = 0;
	while (i < s.size()) {
		while (i < s.size() && s[i] == ' ')
			i++;
		const size_t start = i;
		while (i < s.size() && s[i] != ' ')
			i++;
		if (i > start)
			out.push_back(s.substr(start, i - start));
	}
	return out;
}

/* A whole number of digits only, up to max. */
std::optional<unsigned int> whole(std::string_view s, unsigned int max)
{
	if (s.empty() || s.size() > 6)
		return std::nullopt;
	unsigned int v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return std::nullopt;
		v = v * 10 + unsigned(c - '0');
	}
	return v <= max ? std::optional(v) : std::nullopt;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) ==
			      std::tolower(static_cast<unsigned char>(y));
	       });
}

/* A connection address: numeric IPv4 or IPv6, a multicast TTL or count
 * after '/' dropped. */
struct connection {
	std::string address;
	bool ipv6 = false;
};

struct rtpmap {
	unsigned int pt;
	std::string encoding;
	unsigned int rate;
};

class reader {
public:
	explicit reader(std::string_view text) : text_(text) {}

	sdp_offer parse()
	{
		if (text_.size() > sdp_max_bytes)
			fail("the description is longer than " + std::to_string(sdp_max_bytes) +
				     " bytes",
			     false);
		bool first = true;
		for (size_t pos = 0; pos < text_.size();) {
			size_t end = text_.find('\n', pos);
			if (end == std::string_view::npos)
				end = text_.size();
			std::string_view line = text_.substr(pos, end - pos);
			pos = end + 1;
			line_no_++;
			if (!line.empty() && line.back() == '\r')
				line.remove_suffix(1);
			if (line.size() > sdp_max_line)
				fail("longer than " + std::to_string(sdp_max_line) + " bytes");
			if (line.empty())
				continue;
			if (line.size() < 2 || line[1] != '=')
				fail("'" + printable(line) + "' is not a type=value line");
			if (first && line[0] != 'v')
				fail("a description starts with v=0");
			first = false;
			take(line[0], line.substr(2));
			if (done_)
				break;
		}
		if (first)
			fail("the description is empty", false);
		if (!in_audio_ && !done_)
			fail("no m=audio line", false);
		return finish();
	}

private:
	[[noreturn]] void fail(const std::string &why, bool with_line = true) const
	{
		throw sdp_error(with_line ? "line " + std::to_string(line_no_) + ": " + why : why);
	}

	void take(char type, std::string_view value)
	{
		switch (type) {
		case 'v':
			if (value != "0")
				fail("v=" + printable(value) + ": only version 0 exists");
			return;
		case 'c':
			if (!in_audio_ && seen_media_)
				return; /* another stream's connection */
			(in_audio_ ? media_c_ : session_c_) = parse_connection(value);
			return;
		case 'm':
			if (in_audio_) {
				done_ = true; /* the first audio stream is all we take */
				return;
			}
			seen_media_ = true;
			if (value.substr(0, 6) == "audio ")
				parse_media(value);
			return;
		case 'a':
			if (in_audio_ || !seen_media_)
				parse_attribute(value);
			return;
		default:
			return;
		}
	}

	connection parse_connection(std::string_view value)
	{
		const std::vector<std::string_view> w = words(value);
		if (w.size() != 3 || w[0] != "IN" || (w[1] != "IP4" && w[1] != "IP6"))
			fail("c=" + printable(value) +
			     ": expected IN IP4 or IN IP6 and an address");
		const std::string_view addr = w[2].substr(0, w[2].find('/'));
		const bool v6 = w[1] == "IP6";
		const bool numeric =
			!addr.empty() && std::all_of(addr.begin(), addr.end(), [v6](char ch) {
				return std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' ||
				       (v6 && (ch == ':' ||
					       std::isxdigit(static_cast<unsigned char>(ch))));
			});
		if (!numeric)
			fail("c=" + printable(value) +
			     ": only a numeric address is taken, not a host name");
		if (addr == "0.0.0.0" || addr == "::")
			fail("c=" + printable(value) + ": the peer names no address (on hold)");
		return {std::string(addr), v6};
	}

	void parse_media(std::string_view value)
	{
		const std::vector<std::string_view> w = words(value);
		if (w.size() < 4)
			fail("m=" + printable(value) + ": expected audio PORT PROTO FORMAT...");
		const std::string_view port_text = w[1].substr(0, w[1].find('/'));
		const auto port = whole(port_text, 65535);
		if (!port)
			fail("m=audio: '" + printable(w[1]) + "' is not a port");
		if (*port == 0)
			fail("m=audio port 0: the peer refuses the audio stream");
		if (*port == 65535)
			fail("m=audio port 65535 leaves no next port for RTCP");
		if (w[2] != "RTP/AVP" && w[2] != "RTP/AVPF")
			fail("m=audio: transport " + printable(w[2]) +
			     " is not plain RTP (RTP/AVP)");
		for (size_t i = 3; i < w.size(); i++) {
			const auto pt = whole(w[i], 127);
			if (!pt)
				fail("m=audio: '" + printable(w[i]) + "' is not a payload type");
			formats_.push_back(*pt);
		}
		port_ = uint16_t(*port);
		media_line_ = line_no_;
		in_audio_ = true;
	}

	void parse_attribute(std::string_view value)
	{
		const size_t colon = value.find(':');
		const std::string_view name = value.substr(0, colon);
		const std::string_view arg = colon == std::string_view::npos
						     ? std::string_view()
						     : value.substr(colon + 1);
		if (name == "rtcp-mux") {
			rtcp_mux_ = true;
		} else if (name == "ptime" && in_audio_) {
			/* "20" or "20.0": whole milliseconds are all we play. */
			const std::string_view ms = arg.substr(0, arg.find(".0"));
			const auto v = whole(ms, 1000);
			if (!v || std::find(std::begin(ptimes_ms), std::end(ptimes_ms), *v) ==
					  std::end(ptimes_ms))
				fail("a=ptime:" + printable(arg) +
				     ": we play 10, 20, 30, 40 or 60 ms packets");
			ptime_ms_ = *v;
		} else if (name == "rtcp" && in_audio_) {
			const std::vector<std::string_view> w = words(arg);
			rtcp_port_ = w.empty() ? std::nullopt : whole(w[0], 65535);
			if (!rtcp_port_)
				fail("a=rtcp:" + printable(arg) + ": expected a port");
			rtcp_line_ = line_no_;
		} else if (name == "rtpmap" && in_audio_) {
			parse_rtpmap(arg);
		}
	}

	void parse_rtpmap(std::string_view arg)
	{
		const std::vector<std::string_view> w = words(arg);
		const auto pt = w.size() == 2 ? whole(w[0], 127) : std::nullopt;
		const size_t slash = pt ? w[1].find('/') : std::string_view::npos;
		const auto rate = slash != std::string_view::npos
					  ? whole(w[1].substr(slash + 1, w[1].find('/', slash + 1) -
										 slash - 1),
						  200000)
					  : std::nullopt;
		if (!rate)
			fail("a=rtpmap:" + printable(arg) + ": expected PT ENCODING/RATE");
		maps_.push_back({*pt, std::string(w[1].substr(0, slash)), *rate});
	}

	const rtpmap *map_of(unsigned int pt) const
	{
		for (const rtpmap &m : maps_)
			if (m.pt == pt)
				return &m;
		return nullptr;
	}

	/* What we speak of format pt: a static G.711 type without an rtpmap
	 * saying otherwise, or a mapped PCMU, PCMA or Opus at its clock. */
	std::optional<codec> codec_of(unsigned int pt) const
	{
		const rtpmap *m = map_of(pt);
		if (m == nullptr)
			return pt < 96 ? codec_from_payload_type(uint8_t(pt)) : std::nullopt;
		for (codec c : {codec::pcmu, codec::pcma, codec::opus})
			if (equal_nocase(m->encoding, codec_name(c)) && m->rate == codec_rate(c))
				return c;
		return std::nullopt;
	}

	sdp_offer finish()
	{
		line_no_ = media_line_;
		const connection &c = media_c_.address.empty() ? session_c_ : media_c_;
		if (c.address.empty())
			fail("m=audio: no c= line names the peer's address");
		sdp_offer o;
		o.address =
			(c.ipv6 ? "[" + c.address + "]" : c.address) + ":" + std::to_string(port_);
		bool found = false;
		std::string offered;
		for (unsigned int pt : formats_) {
			const rtpmap *m = map_of(pt);
			offered += " " + std::to_string(pt) +
				   (m != nullptr ? " " + printable(m->encoding, 20) : "");
			if (const auto cd = codec_of(pt); cd && !found) {
				found = true;
				o.media = *cd;
				o.payload_type = uint8_t(pt);
			}
		}
		if (!found)
			fail("m=audio offers no codec we speak (PCMU, PCMA, opus):" + offered);
		for (unsigned int pt : formats_)
			if (const rtpmap *m = map_of(pt);
			    m != nullptr && equal_nocase(m->encoding, "telephone-event") &&
			    m->rate == codec_rate(o.media)) {
				o.dtmf_pt = uint8_t(pt);
				break;
			}
		o.ptime_ms = ptime_ms_;
		o.rtcp_mux = rtcp_mux_;
		if (rtcp_port_ && !rtcp_mux_ && *rtcp_port_ != port_ + 1u) {
			line_no_ = rtcp_line_;
			fail("a=rtcp:" + std::to_string(*rtcp_port_) +
			     ": RTCP goes to the RTP port + 1 (" + std::to_string(port_ + 1) +
			     ") or the RTP port with a=rtcp-mux");
		}
		if (rtcp_port_ && rtcp_mux_ && *rtcp_port_ != port_) {
			line_no_ = rtcp_line_;
			fail("a=rtcp:" + std::to_string(*rtcp_port_) +
			     ": with a=rtcp-mux RTCP goes to the RTP port");
		}
		return o;
	}

	std::string_view text_;
	unsigned int line_no_ = 0;
	bool seen_media_ = false;
	bool in_audio_ = false;
	bool done_ = false;
	connection session_c_, media_c_;
	uint16_t port_ = 0;
	unsigned int media_line_ = 0;
	std::vector<unsigned int> formats_;
	std::vector<rtpmap> maps_;
	unsigned int ptime_ms_ = 0;
	bool rtcp_mux_ = false;
	std::optional<unsigned int> rtcp_port_;
	unsigned int rtcp_line_ = 0;
};

/* "PCMU/8000", "opus/48000/2": Opus names two channels whatever is sent
 * (RFC 7587 7). */
std::string rtpmap_of(codec c)
{
	std::string s = std::string(codec_name(c)) + "/" + std::to_string(codec_rate(c));
	return c == codec::opus ? s + "/2" : s;
}

} // namespace

sdp_offer parse_sdp(std::string_view text)
{
	return reader(text).parse();
}

sdp_offer read_sdp_file(const std::string &path)
{
	const std::string name = printable(path);
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		throw sdp_error("cannot read SDP file '" + name + "': " + std::strerror(errno));
	std::string text(sdp_max_bytes + 1, '\0');
	size_t got = 0;
	for (ssize_t n;
	     got < text.size() && (n = read(fd, text.data() + got, text.size() - got)) != 0;) {
		if (n < 0) {
			const int err = errno;
			close(fd);
			throw sdp_error("cannot read SDP file '" + name +
					"': " + std::strerror(err));
		}
		got += size_t(n);
	}
	close(fd);
	text.resize(got);
	try {
		return parse_sdp(text);
	} catch (const sdp_error &e) {
		throw sdp_error("bad SDP in '" + name + "': " + e.what());
	}
}

std::string write_sdp(const sdp_answer &a)
{
	const std::string family = a.ipv6 ? "IP6 " : "IP4 ";
	const std::string pt = std::to_string(a.payload_type);
	std::string s = "v=0\r\n";
	s += "o=- 0 0 IN " + family + a.origin_address + "\r\n";
	s += "s=evik-rtp\r\n";
	s += "c=IN " + family + a.address + "\r\n";
	s += "t=0 0\r\n";
	s += "a=tool:evik-rtp\r\n";
	s += "m=audio " + std::to_string(a.port) + " RTP/AVP " + pt;
	if (a.dtmf_pt)
		s += " " + std::to_string(*a.dtmf_pt);
	s += "\r\n";
	s += "a=rtpmap:" + pt + " " + rtpmap_of(a.media) + "\r\n";
	if (a.media == codec::opus)
		s += "a=fmtp:" + pt + " sprop-stereo=0\r\n";
	if (a.dtmf_pt) {
		const std::string dpt = std::to_string(*a.dtmf_pt);
		s += "a=rtpmap:" + dpt + " telephone-event/" + std::to_string(codec_rate(a.media)) +
		     "\r\n";
		s += "a=fmtp:" + dpt + " 0-15\r\n";
	}
	s += "a=ptime:" + std::to_string(a.ptime_ms) + "\r\n";
	s += a.rtcp_mux ? std::string("a=rtcp-mux\r\n")
			: "a=rtcp:" + std::to_string(a.port + 1) + "\r\n";
	s += a.sending ? "a=sendrecv\r\n" : "a=recvonly\r\n";
	return s;
}

} // namespace evik::rtptool
