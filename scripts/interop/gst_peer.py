#!/usr/bin/python3
"""A GStreamer rtpbin peer for the interop suite.

One full-duplex RTP session on 127.0.0.1: sends a tone as G.711 or Opus in
packets of --ptime (20 ms) from its RTP port (RTCP from the next one) to the
endpoint under test, and records what it receives as raw 8 kHz signed 16-bit
little-endian samples.
Sending and receiving share one socket per port, so the endpoint sees the same
source address that it sends to. At the end it writes rtpbin's own view of
every source of the session as JSON: the SSRCs it knows, their packet counts,
the sender reports and report blocks it took from them and the round-trip time
it derived, the round-trip times it derived one by one during the call, the
SSRCs that said goodbye, and how many RTCP datagrams it received.

With --rtcp-mux, RTCP goes out from and comes in on the RTP port: rtpbin's
RTCP output is sent through the RTP socket, and a probe on the RTP input hands
every datagram whose second byte is an RTCP packet type (200 to 204) to
rtpbin's RTCP input instead.

With --dtmf-pt, an rtpdtmfsrc is mixed into the sent stream through
rtpdtmfmux, as a phone does: one SSRC, the events in the media's sequence
numbers. --dtmf DIGITS starts and ends
each digit with the "dtmf-event" custom upstream event, the first at
--dtmf-at seconds, each held --dtmf-ms, and lists when in the statistics.

With --sdp-out, GStreamer's SDP library writes the description of what the
peer sends and where it listens, from its payloaders' negotiated caps
(gst_sdp_media_set_media_from_caps, once per payload type, as webrtcbin
does), before the peer says "ready".
"""

import argparse
import ctypes
import json
import os
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

# encoding name, payload type, clock, encoder, payloader, depayloader, decoder
CODECS = {
    "pcmu": ("PCMU", 0, 8000, "mulawenc", "rtppcmupay", "rtppcmudepay", "mulawdec"),
    "pcma": ("PCMA", 8, 8000, "alawenc", "rtppcmapay", "rtppcmadepay", "alawdec"),
    # rtpopuspay's own default payload type
    "opus": ("OPUS", 96, 48000, "opusenc", "rtpopuspay", "rtpopusdepay", "opusdec"),
}
DTMF_EVENTS = {**{str(d): d for d in range(10)}, "*": 10, "#": 11,
               "A": 12, "B": 13, "C": 14, "D": 15}
DTMF_GAP_MS = 150

# Fields of rtpbin's per-source statistics that the suite reads.
STAT_FIELDS = (
    "ssrc", "internal", "is-sender", "received-bye", "packets-received",
    "packets-sent", "octets-received", "packets-lost", "jitter", "have-sr",
    "sr-packet-count", "sr-octet-count", "sr-rtptime", "have-rb", "rb-ssrc",
    "rb-fractionlost", "rb-packetslost", "rb-exthighestseq", "rb-jitter",
    "rb-lsr", "rb-dlsr", "rb-round-trip",
)


def bound_socket(port):
    sock = Gio.Socket.new(Gio.SocketFamily.IPV4, Gio.SocketType.DATAGRAM,
                          Gio.SocketProtocol.UDP)
    addr = Gio.InetSocketAddress.new_from_string("127.0.0.1", port)
    sock.bind(addr, False)
    return sock


def source_stats(rtpbin):
    session = rtpbin.emit("get-internal-session", 0)
    out = []
    for src in session.get_property("sources"):
        st = src.get_property("stats")
        entry = {}
        for name in STAT_FIELDS:
            ok, value = st.get_uint(name) if st.has_field(name) else (False, 0)
            if not ok:
                ok, value = st.get_boolean(name) if st.has_field(name) else (False, 0)
            if not ok:
                ok, value = st.get_uint64(name) if st.has_field(name) else (False, 0)
            if not ok:
                ok, value = st.get_int(name) if st.has_field(name) else (False, 0)
            if ok:
                entry[name] = value
        out.append(entry)
    return out


def is_rtcp(data):
    return len(data) >= 2 and 200 <= data[1] <= 204


def rb_sample(rtpbin):
    """Every remote source's last report block about us: (ssrc, LSR, DLSR,
    round trip in 1/65536 s)."""
    out = []
    for e in source_stats(rtpbin):
        if not e.get("internal") and e.get("have-rb") and e.get("rb-lsr"):
            out.append((e["ssrc"], e["rb-lsr"], e["rb-dlsr"], e.get("rb-round-trip", 0)))
    return out


class Sdp:
    """GStreamer's SDP library through ctypes. PyGObject passes
    gst_sdp_media_set_media_from_caps a zeroed media of its own for the
    caller-allocated argument, which the function cannot fill (it appends to
    the media's arrays, which a zeroed media lacks), so the library is called
    with a media it initialised itself."""

    def __init__(self):
        self.sdp = ctypes.CDLL("libgstsdp-1.0.so.0")
        self.core = ctypes.CDLL("libgstreamer-1.0.so.0")
        glib = ctypes.CDLL("libglib-2.0.so.0")
        ptr, text, uint, ptrp = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint, \
            ctypes.POINTER(ctypes.c_void_p)
        sigs = {
            "gst_sdp_message_new": [ptrp], "gst_sdp_media_new": [ptrp],
            "gst_sdp_message_set_version": [ptr, text],
            "gst_sdp_message_set_origin": [ptr, text, text, text, text, text, text],
            "gst_sdp_message_set_session_name": [ptr, text],
            "gst_sdp_message_set_connection": [ptr, text, text, text, uint, uint],
            "gst_sdp_message_add_time": [ptr, text, text, ptr],
            "gst_sdp_media_set_media_from_caps": [ptr, ptr],
            "gst_sdp_media_set_port_info": [ptr, uint, uint],
            "gst_sdp_media_set_proto": [ptr, text],
            "gst_sdp_media_add_attribute": [ptr, text, text],
            "gst_sdp_message_add_media": [ptr, ptr],
            "gst_sdp_message_as_text": [ptr],
            "gst_sdp_message_free": [ptr], "gst_sdp_media_free": [ptr],
        }
        for name, args in sigs.items():
            getattr(self.sdp, name).argtypes = args
        self.sdp.gst_sdp_message_as_text.restype = ptr
        self.core.gst_caps_from_string.argtypes = [text]
        self.core.gst_caps_from_string.restype = ptr
        self.core.gst_mini_object_unref.argtypes = [ptr]
        glib.g_free.argtypes = [ptr]
        self.g_free = glib.g_free

    def describe(self, port, caps_list, ptime_ms, rtcp_mux):
        """The session description of one audio stream in the formats of
        caps_list (negotiated caps, as text), its RTP received at
        127.0.0.1:port, ptime_ms of audio per packet."""
        s = self.sdp
        msg, media = ctypes.c_void_p(), ctypes.c_void_p()
        s.gst_sdp_message_new(ctypes.byref(msg))
        s.gst_sdp_message_set_version(msg, b"0")
        s.gst_sdp_message_set_origin(msg, b"-", str(os.getpid()).encode(), b"1", b"IN",
                                     b"IP4", b"127.0.0.1")
        s.gst_sdp_message_set_session_name(msg, b"gst_peer")
        s.gst_sdp_message_set_connection(msg, b"IN", b"IP4", b"127.0.0.1", 0, 0)
        s.gst_sdp_message_add_time(msg, b"0", b"0", None)
        s.gst_sdp_media_new(ctypes.byref(media))
        for text in caps_list:
            caps = self.core.gst_caps_from_string(text.encode())
            rc = s.gst_sdp_media_set_media_from_caps(caps, media)
            self.core.gst_mini_object_unref(caps)
            if rc != 0:
                raise RuntimeError(f"GstSdp refuses the caps {text}")
        s.gst_sdp_media_set_port_info(media, port, 1)
        s.gst_sdp_media_set_proto(media, b"RTP/AVP")
        # The library leaves the caps' ptime out of the media; an
        # application states it as an attribute.
        s.gst_sdp_media_add_attribute(media, b"ptime", str(ptime_ms).encode())
        if rtcp_mux:
            s.gst_sdp_media_add_attribute(media, b"rtcp-mux", None)
        s.gst_sdp_message_add_media(msg, media)  # copies the media
        raw = s.gst_sdp_message_as_text(msg)
        text = ctypes.string_at(raw).decode("ascii")
        self.g_free(raw)
        s.gst_sdp_media_free(media)
        s.gst_sdp_message_free(msg)
        return text


def write_sdp_when_negotiated(pipe, names, path, port, rtcp_mux, then):
    """Polls the payloaders' source pads until each has caps, then writes
    the description to path (whole, through a rename) and calls then(). The
    media's ptime is the one the first payloader's caps carry."""
    pads = [pipe.get_by_name(n).get_static_pad("src") for n in names]

    def poll():
        caps = [p.get_current_caps() for p in pads]
        if any(c is None for c in caps):
            return True
        ok, ptime_ms = caps[0].get_structure(0).get_int("ptime")
        if not ok:
            raise RuntimeError(f"no ptime in the payloader's caps {caps[0].to_string()}")
        text = Sdp().describe(port, [c.to_string() for c in caps], ptime_ms, rtcp_mux)
        with open(path + ".part", "w", encoding="ascii") as f:
            f.write(text)
        os.rename(path + ".part", path)
        then()
        return False

    GLib.timeout_add(20, poll)


def send_digits(pipe, digits, at_s, hold_ms, sent):
    """Each digit as an RTP event, started and ended with the dtmf-event
    custom upstream event that rtpdtmfsrc takes; (digit, start, end) in
    monotonic seconds appended to sent."""
    queue = list(digits)

    def event(number, start):
        fields = f"dtmf-event, type=(int)1, number=(int){number}, start=(boolean){start}"
        if start:
            fields += ", volume=(int)10"
        pipe.send_event(Gst.Event.new_custom(Gst.EventType.CUSTOM_UPSTREAM,
                                             Gst.Structure.new_from_string(fields)))

    def begin():
        if not queue:
            return False
        digit = queue.pop(0)
        event(DTMF_EVENTS[digit], True)
        sent.append([digit, GLib.get_monotonic_time() / 1e6, None])
        GLib.timeout_add(hold_ms, end)
        return False

    def end():
        event(0, False)
        sent[-1][2] = GLib.get_monotonic_time() / 1e6
        GLib.timeout_add(DTMF_GAP_MS, begin)
        return False

    GLib.timeout_add(int(at_s * 1000), begin)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True, help="our RTP port (RTCP +1)")
    ap.add_argument("--remote-port", type=int, required=True, help="the peer's RTP port")
    ap.add_argument("--codec", choices=sorted(CODECS), default="pcmu")
    ap.add_argument("--tone", type=float, default=1000.0)
    ap.add_argument("--duration", type=float, required=True, help="seconds")
    ap.add_argument("--record", required=True, help="raw S16LE 8 kHz mono output")
    ap.add_argument("--stats", required=True, help="JSON output of rtpbin's statistics")
    ap.add_argument("--rtcp-mux", action="store_true", help="RTCP on the RTP port, both ways")
    ap.add_argument("--cname", help="our SDES CNAME (default: rtpbin's own)")
    ap.add_argument("--rtcp-interval", type=float, default=5.0,
                    help="rtpbin's least RTCP interval in seconds (default 5)")
    ap.add_argument("--ptime", type=int, default=20, help="ms of audio per packet (default 20)")
    ap.add_argument("--dtmf-pt", type=int, help="mix telephone events of this payload type in")
    ap.add_argument("--dtmf", default="", help="digits to send as events (needs --dtmf-pt)")
    ap.add_argument("--dtmf-at", type=float, default=1.0, help="seconds to the first digit")
    ap.add_argument("--dtmf-ms", type=int, default=150, help="how long each digit is held")
    ap.add_argument("--sdp-out", help="write GStreamer's description of the session here")
    a = ap.parse_args()
    if a.dtmf and a.dtmf_pt is None:
        ap.error("--dtmf needs --dtmf-pt")
    if any(d not in DTMF_EVENTS for d in a.dtmf):
        ap.error("--dtmf takes 0-9, *, #, A-D")

    Gst.init(None)
    name, pt, rate, enc, pay, depay, dec = CODECS[a.codec]
    caps = (f"application/x-rtp,media=audio,clock-rate={rate},"
            f"encoding-name={name},payload={pt}")
    ptime_ns = a.ptime * 1000000
    if a.codec == "opus":
        enc += f" frame-size={a.ptime}"
        pay += f" pt={pt}"
    else:
        pay += f" min-ptime={ptime_ns} max-ptime={ptime_ns}"
    # The ptime asked of the payloader downstream is in its negotiated caps.
    send = (f"{pay} name=pay ! application/x-rtp,ptime={a.ptime} ! " +
            (f"rtpdtmfmux name=mux ! rb.send_rtp_sink_0 rtpdtmfsrc name=dtmf pt={a.dtmf_pt} "
             f"clock-rate={rate} ! mux. " if a.dtmf_pt is not None else "rb.send_rtp_sink_0 "))
    rtcp_port = a.remote_port if a.rtcp_mux else a.remote_port + 1
    rtcp_in = ("appsrc name=rtcp_in caps=application/x-rtcp is-live=true do-timestamp=true "
               "format=time" if a.rtcp_mux else
               "udpsrc name=rtcp_in caps=application/x-rtcp close-socket=false")
    desc = (
        "rtpbin name=rb latency=60 "
        f"audiotestsrc is-live=true wave=sine freq={a.tone} volume=0.4 "
        f"samplesperbuffer={rate * a.ptime // 1000} "
        f"! audio/x-raw,rate={rate},channels=1 ! {enc} ! {send}"
        "rb.send_rtp_src_0 ! udpsink name=rtp_out host=127.0.0.1 "
        f"port={a.remote_port} sync=false async=false close-socket=false "
        "rb.send_rtcp_src_0 ! udpsink name=rtcp_out host=127.0.0.1 "
        f"port={rtcp_port} sync=false async=false close-socket=false "
        f"udpsrc name=rtp_in caps=\"{caps}\" close-socket=false ! rb.recv_rtp_sink_0 "
        f"{rtcp_in} ! rb.recv_rtcp_sink_0 "
        f"rb. ! {depay} ! {dec} ! audioconvert ! audioresample "
        "! audio/x-raw,format=S16LE,rate=8000,channels=1 "
        f"! filesink location={a.record} sync=false async=false"
    )
    pipe = Gst.parse_launch(desc)
    rtp_sock = bound_socket(a.port)
    rtcp_sock = None if a.rtcp_mux else bound_socket(a.port + 1)
    socks = [("rtp_in", rtp_sock), ("rtp_out", rtp_sock)]
    socks += ([("rtcp_out", rtp_sock)] if a.rtcp_mux
              else [("rtcp_in", rtcp_sock), ("rtcp_out", rtcp_sock)])
    for el, sock in socks:
        pipe.get_by_name(el).set_property("socket", sock)
    rtcp_seen = [0]
    if a.rtcp_mux:
        appsrc = pipe.get_by_name("rtcp_in")

        def demux(_pad, info):
            buf = info.get_buffer()
            ok, m = buf.map(Gst.MapFlags.READ)
            rtcp = ok and is_rtcp(m.data[:2])
            if ok:
                buf.unmap(m)
            if not rtcp:
                return Gst.PadProbeReturn.OK
            appsrc.emit("push-buffer", buf.copy())
            return Gst.PadProbeReturn.DROP

        pipe.get_by_name("rtp_in").get_static_pad("src").add_probe(
            Gst.PadProbeType.BUFFER, demux)

    def count_rtcp(_pad, _info):
        rtcp_seen[0] += 1
        return Gst.PadProbeReturn.OK

    pipe.get_by_name("rtcp_in").get_static_pad("src").add_probe(
        Gst.PadProbeType.BUFFER, count_rtcp)

    loop = GLib.MainLoop()
    failure = []

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            failure.append(f"{err.message} ({dbg})")
            loop.quit()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    rtpbin = pipe.get_by_name("rb")
    if a.cname:
        rtpbin.set_property("sdes", Gst.Structure.new_from_string(
            f"application/x-rtp-source-sdes,cname=(string)\"{a.cname}\""))
    session = rtpbin.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", int(a.rtcp_interval * Gst.SECOND))
    stats = {"rtt_samples": [], "byes": [], "cname": a.cname, "dtmf_sent": []}

    def on_bye(_rtpbin, _session, ssrc):
        stats["byes"].append(ssrc)

    rtpbin.connect("on-bye-ssrc", on_bye)

    def sample_rtt():
        # A new LSR/DLSR pair is a new report block, and with it a new round trip.
        for s in rb_sample(rtpbin):
            if s not in stats["rtt_samples"]:
                stats["rtt_samples"].append(s)
        return True

    def finish():
        sample_rtt()
        stats["sources"] = source_stats(rtpbin)
        stats["rtcp_received"] = rtcp_seen[0]
        loop.quit()
        return False

    if pipe.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
        print("gst_peer: the pipeline does not start", file=sys.stderr)
        return 1

    def ready():
        print("ready", flush=True)
        if a.dtmf:
            send_digits(pipe, a.dtmf, a.dtmf_at, a.dtmf_ms, stats["dtmf_sent"])

    if a.sdp_out:
        write_sdp_when_negotiated(pipe, ["pay"] + (["dtmf"] if a.dtmf_pt is not None else []),
                                  a.sdp_out, a.port, a.rtcp_mux, ready)
    else:
        ready()
    GLib.timeout_add(50, sample_rtt)
    GLib.timeout_add(int(a.duration * 1000), finish)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    rtp_sock.close()
    if rtcp_sock is not None:
        rtcp_sock.close()
    if failure:
        print("gst_peer: " + failure[0], file=sys.stderr)
        return 1
    with open(a.stats, "w", encoding="utf-8") as f:
        json.dump(stats, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
