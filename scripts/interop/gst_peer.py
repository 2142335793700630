#!/usr/bin/python3
"""A GStreamer rtpbin peer for the interop suite.

One full-duplex RTP session on 127.0.0.1: sends a tone as G.711 in 20 ms
packets from its RTP port (RTCP from the next one) to the endpoint under test,
and records what it receives as raw 8 kHz signed 16-bit little-endian samples.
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
"""

import argparse
import json
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

CODECS = {
    "pcmu": ("PCMU", 0, "mulawenc", "rtppcmupay", "rtppcmudepay", "mulawdec"),
    "pcma": ("PCMA", 8, "alawenc", "rtppcmapay", "rtppcmadepay", "alawdec"),
}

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
    a = ap.parse_args()

    Gst.init(None)
    name, pt, enc, pay, depay, dec = CODECS[a.codec]
    caps = (f"application/x-rtp,media=audio,clock-rate=8000,"
            f"encoding-name={name},payload={pt}")
    rtcp_port = a.remote_port if a.rtcp_mux else a.remote_port + 1
    rtcp_in = ("appsrc name=rtcp_in caps=application/x-rtcp is-live=true do-timestamp=true "
               "format=time" if a.rtcp_mux else
               "udpsrc name=rtcp_in caps=application/x-rtcp close-socket=false")
    desc = (
        "rtpbin name=rb latency=60 "
        f"audiotestsrc is-live=true wave=sine freq={a.tone} volume=0.4 samplesperbuffer=160 "
        f"! audio/x-raw,rate=8000,channels=1 ! {enc} "
        f"! {pay} min-ptime=20000000 max-ptime=20000000 ! rb.send_rtp_sink_0 "
        "rb.send_rtp_src_0 ! udpsink name=rtp_out host=127.0.0.1 "
        f"port={a.remote_port} sync=false async=false close-socket=false "
        "rb.send_rtcp_src_0 ! udpsink name=rtcp_out host=127.0.0.1 "
        f"port={rtcp_port} sync=false async=false close-socket=false "
        f"udpsrc name=rtp_in caps=\"{caps}\" close-socket=false ! rb.recv_rtp_sink_0 "
        f"{rtcp_in} ! rb.recv_rtcp_sink_0 "
        f"rb. ! {depay} ! {dec} ! audioconvert ! audio/x-raw,format=S16LE,rate=8000,channels=1 "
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
    stats = {"rtt_samples": [], "byes": [], "cname": a.cname}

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
    print("ready", flush=True)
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
