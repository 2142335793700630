"""What tshark reads in a capture: RTP and RTCP frames of the ports under test."""

import re
import subprocess

TSHARK_TIMEOUT = 60


def _tshark(capture, rtp_ports, args):
    cmd = ["tshark", "-n", "-r", capture]
    for p in rtp_ports:
        cmd += ["-d", f"udp.port=={p},rtp", "-d", f"udp.port=={p + 1},rtcp"]
    out = subprocess.run(cmd + args, capture_output=True, text=True, timeout=TSHARK_TIMEOUT,
                         check=True)
    return out.stdout


def _fields(capture, rtp_ports, display_filter, fields):
    args = ["-Y", display_filter, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
            "-E", "aggregator=;"]
    for f in fields:
        args += ["-e", f]
    rows = []
    for line in _tshark(capture, rtp_ports, args).splitlines():
        cols = line.split("\t")
        rows.append(dict(zip(fields, cols + [""] * (len(fields) - len(cols)))))
    return rows


def _num(text, base=10):
    return int(text, base) if text else None


class RtpPacket:
    __slots__ = ("time", "src", "dst", "seq", "ts", "ssrc", "pt", "marker", "length")

    def __init__(self, row):
        self.time = float(row["frame.time_epoch"])
        self.src = int(row["udp.srcport"])
        self.dst = int(row["udp.dstport"])
        self.seq = int(row["rtp.seq"])
        self.ts = int(row["rtp.timestamp"])
        self.ssrc = int(row["rtp.ssrc"], 16)
        self.pt = int(row["rtp.p_type"])
        self.marker = row["rtp.marker"] in ("1", "True")
        self.length = int(row["udp.length"]) - 8


class RtcpCompound:
    """One RTCP datagram: its packet types and, when present, the first
    sender info and the first report block."""

    def __init__(self, row):
        self.time = float(row["frame.time_epoch"])
        self.src = int(row["udp.srcport"])
        self.dst = int(row["udp.dstport"])
        self.types = [int(t) for t in row["rtcp.pt"].split(";") if t]
        first = lambda name: row[name].split(";")[0]  # noqa: E731
        self.sender_ssrc = _num(first("rtcp.senderssrc"), 16)
        self.sr_packets = _num(first("rtcp.sender.packetcount"))
        msw, lsw = _num(first("rtcp.timestamp.ntp.msw")), _num(first("rtcp.timestamp.ntp.lsw"))
        self.sr_middle = ((msw & 0xFFFF) << 16 | lsw >> 16) if msw is not None else None
        self.rb_ssrc = _num(first("rtcp.ssrc.identifier"), 16)
        self.rb_lost = _num(first("rtcp.ssrc.cum_nr"))
        self.rb_high_seq = _num(first("rtcp.ssrc.high_seq"))
        self.rb_jitter = _num(first("rtcp.ssrc.jitter"))
        self.rb_lsr = _num(first("rtcp.ssrc.lsr"))
        self.cname = first("rtcp.sdes.text")


RTP_FIELDS = ("frame.time_epoch", "udp.srcport", "udp.dstport", "udp.length", "rtp.seq",
              "rtp.timestamp", "rtp.ssrc", "rtp.p_type", "rtp.marker")
RTCP_FIELDS = ("frame.time_epoch", "udp.srcport", "udp.dstport", "rtcp.pt", "rtcp.senderssrc",
               "rtcp.sender.packetcount", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
               "rtcp.ssrc.identifier", "rtcp.ssrc.cum_nr", "rtcp.ssrc.high_seq",
               "rtcp.ssrc.jitter", "rtcp.ssrc.lsr", "rtcp.sdes.text")


class Capture:
    def __init__(self, path, rtp_ports):
        self.path = path
        self.ports = list(rtp_ports)
        self.rtp = [RtpPacket(r) for r in _fields(path, self.ports, "rtp", RTP_FIELDS)]
        self.rtcp = [RtcpCompound(r) for r in _fields(path, self.ports, "rtcp", RTCP_FIELDS)]

    def rtp_from(self, port):
        return [p for p in self.rtp if p.src == port]

    def rtcp_from(self, port):
        return [c for c in self.rtcp if c.src == port]

    def faulty_frames(self, src_ports):
        """Frames from those ports that tshark finds malformed or marks with an
        expert error, as (frame number, what tshark says)."""
        ports = " or ".join(f"udp.srcport=={p}" for p in src_ports)
        rows = _fields(self.path, self.ports,
                       f"({ports}) and (_ws.malformed or _ws.expert.severity == error)",
                       ("frame.number", "_ws.expert.message"))
        return [(r["frame.number"], r["_ws.expert.message"]) for r in rows]

    def udp_frames(self, ports, among):
        """How many UDP frames of the capture between ports of `among` come
        from or go to any of `ports`. Other programs on the machine may hold
        a port of `ports` that the call leaves unbound: their frames do not
        count."""
        one = " or ".join(f"udp.port=={p}" for p in ports)
        src = " or ".join(f"udp.srcport=={p}" for p in among)
        dst = " or ".join(f"udp.dstport=={p}" for p in among)
        return len(_fields(self.path, self.ports, f"({one}) and ({src}) and ({dst})",
                           ("frame.number",)))

    def rtp_streams(self):
        """tshark's own RTP stream analysis: one dict per stream."""
        text = _tshark(self.path, self.ports, ["-q", "-z", "rtp,streams"])
        streams = []
        for line in text.splitlines():
            m = re.search(r"(\d+\.\d+\.\d+\.\d+)\s+(\d+)\s+(\d+\.\d+\.\d+\.\d+)\s+(\d+)\s+"
                          r"(0x[0-9A-Fa-f]+)\s+(.+?)\s+(\d+)\s+(-?\d+)\s+\(.*?\)\s+"
                          r"([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)",
                          line)
            if m:
                streams.append({"src": int(m.group(2)), "dst": int(m.group(4)),
                                "ssrc": int(m.group(5), 16), "payload": m.group(6),
                                "packets": int(m.group(7)), "lost": int(m.group(8)),
                                "mean_delta_ms": float(m.group(10)),
                                "mean_jitter_ms": float(m.group(13)),
                                "max_jitter_ms": float(m.group(14))})
        return streams


def rfc3550_reception(packets, clock_hz, until=None, event_pt=None):
    """The reception figures a receiver of these packets reports: RFC 3550's
    interarrival jitter (in timestamp units, as a report block carries it, with
    A.8's integer filter) and the cumulative loss, over the packets that arrived
    before `until`, arrival times taken from the capture. Telephone events of
    payload type `event_pt` count in the sequence but give no jitter sample:
    all packets of an event carry its start timestamp."""
    jitter16 = 0
    prev = None
    first = None
    highest = None
    received = 0
    for p in packets:
        if until is not None and p.time > until:
            break
        arrival = p.time * clock_hz
        ext = p.seq if highest is None else _extend(p.seq, highest)
        first = ext if first is None else first
        highest = ext if highest is None or ext > highest else highest
        received += 1
        if p.pt == event_pt:
            continue
        if prev is not None:
            transit_diff = (arrival - p.ts) - (prev[0] - prev[1])
            d = int(abs(transit_diff))
            jitter16 += d - ((jitter16 + 8) >> 4)
        prev = (arrival, p.ts)
    expected = 0 if highest is None else highest - first + 1
    return {"jitter": jitter16 >> 4, "lost": expected - received, "received": received,
            "highest": highest}


def _extend(seq, highest):
    delta = (seq - highest) & 0xFFFF
    if delta >= 0x8000:
        delta -= 0x10000
    return highest + delta
