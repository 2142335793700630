#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input in the target's own record format (see the
target's source), made of the packets, texts and captures the test suites
use: a plain RTP stream at 8 kHz with 20 ms quanta, reordering, a new SSRC,
marked packets, RTCP sender and receiver reports with report blocks,
Ethernet (with VLAN tags) and Linux cooked-capture frames (both versions)
of UDP and TCP over IPv4 and IPv6 with extension headers, the jitter buffer's
configuration commands, and Evix frames of AMR speech. Run it again after
changing a target's record format; the files are committed."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def i8(v):
    return struct.pack("b", v)


def blob(b):
    assert len(b) <= 255
    return bytes([len(b)]) + bytes(b)


def rtp(seq, ts, ssrc, payload=b"\xd5" * 20, pt=96, marker=False, first=0x80):
    return bytes([first, (0x80 if marker else 0) | pt]) + be16(seq) + be32(ts) + be32(ssrc) + payload


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- jitter buffer: rate, quantum, settings, then records ---------------------

KV_PACKET, KV_NOTE, KV_RAW, KV_TICK, KV_CLOCK, KV_SETTINGS, KV_RESET = 0, 1, 2, 3, 5, 6, 7


def kv_settings(start=2, hiwat=4, thin=17, future=10, min_d=0, max_d=0, ext=0, marker=0):
    return bytes([start, hiwat, thin, future, min_d, max_d, ext, marker])


def kv_pkt(seq_step=1, quanta=1, stream=0, marker=False, op=KV_PACKET):
    return bytes([op, (stream << 1) | (1 if marker else 0)]) + i8(seq_step) + i8(quanta)


def kv_steady(n):
    out = b""
    for _ in range(n):
        out += kv_pkt() + bytes([KV_CLOCK, 20, KV_TICK])
    return out


def kvjit_seeds():
    head = bytes([0, 0]) + kv_settings()  # 8 kHz, 20 ms, defaults
    write("fuzz_kvjit", "steady_stream", head + kv_steady(12))
    # Out of order, a duplicate, a late packet, then a new stream (handover).
    reorder = kv_pkt(1, 2) + kv_pkt(-1, -1) + kv_pkt(0, 0) + bytes([KV_TICK] * 3)
    reorder += kv_pkt(3, 3) + kv_pkt(-5, -6) + bytes([KV_CLOCK, 40, KV_TICK])
    reorder += kv_pkt(1, 1, stream=1) + kv_pkt(1, 1, stream=1) + bytes([KV_TICK] * 6)
    write("fuzz_kvjit", "reorder_handover", head + kv_steady(4) + reorder)
    # Marked packets start a new stream; DTX gaps are bridged for 3 quanta.
    head_m = bytes([0, 0]) + kv_settings(ext=3, marker=1)
    dtx = kv_steady(4) + kv_pkt(1, 5) + bytes([KV_TICK] * 8) + kv_pkt(1, 1, marker=True)
    dtx += kv_steady(3) + bytes([KV_RESET]) + kv_steady(3)
    write("fuzz_kvjit", "marker_dtx_reset", head_m + dtx)
    # Telephone events between media: noted packets at one timestamp, then
    # the media on, and a noted packet of another stream.
    events = b"".join(kv_pkt(1, int(k == 0), op=KV_NOTE) + bytes([KV_CLOCK, 20, KV_TICK])
                      for k in range(4))
    events += kv_pkt(1, 4) + kv_steady(3) + kv_pkt(1, 1, stream=1, op=KV_NOTE) + kv_steady(2)
    write("fuzz_kvjit", "noted_events", head + kv_steady(3) + events)
    # Raw packets: CSRC list, extension, padding, too short, version 1.
    raws = [
        rtp(7, 160, 0x11223344, first=0x81, payload=be32(0xAABBCCDD) + b"\x01" * 8),
        rtp(8, 320, 0x11223344, first=0x90, payload=be16(0xBEDE) + be16(1) + be32(0) + b"\x02" * 8),
        rtp(9, 480, 0x11223344, first=0xA0, payload=b"\x03" * 7 + b"\x04"),
        rtp(10, 640, 0x11223344)[:11],
        rtp(11, 800, 0x11223344, first=0x40),
    ]
    raw = b"".join(bytes([KV_RAW]) + blob(r) + bytes([KV_TICK]) for r in raws)
    write("fuzz_kvjit", "raw_packets", head + raw)
    # 48 kHz across the timestamp wrap, a deep queue that thinning works on,
    # start-up gap limits, and a change of settings on the way.
    head_w = bytes([2, 0]) + kv_settings(start=3, hiwat=4, thin=3, min_d=5, max_d=100)
    deep = b"".join(kv_pkt() + bytes([KV_CLOCK, 6]) for _ in range(10)) + bytes([KV_TICK] * 12)
    deep += bytes([KV_SETTINGS]) + kv_settings(1, 1, 2, 1) + kv_steady(5)
    deep += bytes([KV_PACKET, 0x08]) + i8(1) + be32(0x7FFFFFFF) + bytes([KV_CLOCK, 0x81, KV_TICK])
    write("fuzz_kvjit", "wrap_thinning_settings", head_w + deep)


# --- endpoint: setup, then records --------------------------------------------

RT_RTP, RT_RTP_RAW, RT_RTCP, RT_RTCP_RAW, RT_STRANGER, RT_POLL, RT_TX, RT_RR, RT_FEED = range(9)


def rt_rtp(seq_step=1, quanta=1, ssrc_b=False, marker=False, payload=20):
    return bytes([RT_RTP, (payload << 3) | (2 if ssrc_b else 0) | (1 if marker else 0)]) + i8(seq_step) + i8(quanta)


def rt_rtcp(sr, blocks, count=None, ours=True, ntp=(0x83AA7E80, 0x80000000), tail=None, cut=None):
    count = len(blocks) if count is None else count
    flags = (1 if sr else 0) | (count << 1) | (0x40 if tail is not None else 0) | (0x80 if cut is not None else 0)
    words = (8 + (20 if sr else 0) + 24 * len(blocks)) // 4 - 1
    out = bytes([RT_RTCP, flags, len(blocks), words])
    if sr:
        out += be32(ntp[0]) + be32(ntp[1])
    for loss, jitter in blocks:
        out += bytes([1 if ours else 0]) + (b"" if ours else be32(0x99999999))
        out += be32(loss) + be32(jitter)
    if tail is not None:
        out += blob(tail)
    if cut is not None:
        out += bytes([cut])
    return out


def sdes(ssrc, cname):
    body = be32(ssrc) + bytes([1, len(cname)]) + cname + b"\x00"
    body += b"\x00" * (-len(body) % 4)
    return bytes([0x81, 202]) + be16(len(body) // 4) + body


def kvrtp_seeds():
    stream = b"".join(rt_rtp() + bytes([RT_POLL, 20]) for _ in range(8))
    write("fuzz_kvrtp", "rtp_stream", bytes([0]) + stream + bytes([RT_POLL, 20] * 4))
    mixed = stream + rt_rtp(3, 3) + rt_rtp(-1, -1) + rt_rtp(1, 1, ssrc_b=True, marker=True)
    mixed += bytes([RT_RTP_RAW]) + blob(rtp(1, 2, 3, payload=b"\x00" * 200)[:255])
    mixed += bytes([RT_RTP_RAW]) + blob(b"\x80\x08\x00") + bytes([RT_FEED, RT_POLL, 20, RT_FEED])
    mixed += bytes([RT_STRANGER, 0]) + blob(rtp(5, 5, 5)) + bytes([RT_STRANGER, 1]) + blob(b"\x80\xc8")
    write("fuzz_kvrtp", "rtp_mixed_ipv6_raw_cb", bytes([0x03]) + mixed)
    reports = rt_rtcp(True, [(0x0A000003, 80)]) + rt_rtcp(False, [(0x00000002, 40), (0x01FFFFFF, 7)])
    reports += rt_rtcp(False, [(1, 1)], ours=False) + rt_rtcp(True, [], tail=sdes(0x11223344, b"peer@host"))
    reports += rt_rtcp(False, [(1, 1)], count=3) + rt_rtcp(True, [(5, 5)], cut=30)
    reports += bytes([RT_RTCP_RAW]) + blob(bytes([0x80, 203, 0, 1]) + be32(0x11223344))
    write("fuzz_kvrtp", "rtcp_reports", bytes([0]) + reports)
    tx = stream[: 8 * 6]
    for k in range(6):
        tx += bytes([RT_TX]) + blob(b"\xd5" * 160) + bytes([8 | (2 if k == 0 else 0) | (4 if k == 3 else 0)])
    tx += bytes([RT_RR]) + rt_rtcp(False, [(0, 3)])
    write("fuzz_kvrtp", "tx_and_reports_auto_sr", bytes([2 << 2]) + tx)


# --- capture files and frames ---------------------------------------------------


def ipv4(payload, proto=17, src=0x0A000001, dst=0x0A000002, sport=4000, dport=5000,
         ihl=5, frag=0, tcp_flags=0x18, doff=5, total_len=None, udp_len=None):
    if proto == 6:
        seg = be16(sport) + be16(dport) + be32(0x01020304) + be32(0x05060708)
        seg += bytes([doff << 4, tcp_flags]) + be16(65535) + be32(0)
        seg += b"\x01" * (doff * 4 - len(seg))
    else:
        seg = be16(sport) + be16(dport) + be16(udp_len if udp_len is not None else 8 + len(payload)) + be16(0)
    seg += payload
    hdr_len = ihl * 4
    tl = total_len if total_len is not None else max(hdr_len, 20) + len(seg)
    ip = bytes([0x40 | ihl, 0]) + be16(tl) + be16(0x1234) + be16(frag) + bytes([64, proto]) + be16(0)
    ip += be32(src) + be32(dst)
    ip += b"\x01" * (hdr_len - len(ip))
    return ip + seg


def ipv6(payload, exts=(), proto=17, sport=4000, dport=5000, payload_len=None, udp_len=None):
    """exts: (type, body) pairs, body without its next-header byte."""
    seg = ipv4(payload, proto=proto, sport=sport, dport=dport, udp_len=udp_len)[20:]
    rest = b""
    for i, (_, body) in enumerate(exts):
        nxt = exts[i + 1][0] if i + 1 < len(exts) else proto
        rest += bytes([nxt]) + body
    rest += seg
    first = exts[0][0] if exts else proto
    pl = payload_len if payload_len is not None else len(rest)
    addr = bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11)
    return bytes([0x60, 0, 0, 0]) + be16(pl) + bytes([first, 64]) + addr + b"\x01" + addr + b"\x02" + rest


IPV6_HOP, IPV6_ROUTING, IPV6_FRAGMENT, IPV6_DEST = 0, 43, 44, 60


def ipv6_opts(units=0):
    body = bytes([units, 1, 4 + 8 * units])
    return body + b"\x00" * (7 + 8 * units - len(body))


def ipv6_frag(offset, more):
    return b"\x00" + be16(offset << 3 | (1 if more else 0)) + be32(0xABCD0001)


def ethernet(l3, ethertype=0x0800):
    f = bytes([0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01]) + be16(ethertype) + l3
    return f + b"\x00" * max(0, 60 - len(f))


def cooked(l3, ethertype=0x0800):
    return be16(0) + be16(1) + be16(6) + bytes([0x02, 0, 0, 0, 0, 0x01, 0, 0]) + be16(ethertype) + l3


def cooked2(l3, ethertype=0x0800):
    return be16(ethertype) + be16(0) + be32(2) + be16(1) + bytes([0, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0]) + l3


def tagged(l3, tags, ethertype=0x0800):
    """An Ethernet frame with VLAN tags (outermost first, by EtherType)."""
    inner = b""
    for i, _ in enumerate(tags):
        inner += be16(100 + i) + be16(tags[i + 1] if i + 1 < len(tags) else ethertype)
    return ethernet(inner + l3, tags[0])


def pcap_file(link, frames, snaplen=65535):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, link)
    for sec, usec, frame, caplen in frames:
        data = frame[:caplen] if caplen is not None else frame
        out += struct.pack("<IIII", sec, usec, len(data), len(frame)) + data
    return out


def pcapng_file(link, frames):
    def block(kind, body):
        body += b"\x00" * (-len(body) % 4)
        n = len(body) + 12
        return struct.pack("<II", kind, n) + body + struct.pack("<I", n)

    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", link, 0, 65535))
    for sec, usec, frame, _ in frames:
        t = sec * 1000000 + usec
        out += block(6, struct.pack("<IIIII", 0, t >> 32, t & 0xFFFFFFFF, len(frame), len(frame)) + frame)
    return out


def rtp_frames(wrap, n=10, start=1700000000, jitter=(), net=ipv4):
    frames = []
    for k in range(n):
        usec = k * 20000 + (jitter[k] if k < len(jitter) else 0)
        pkt = rtp(0xFFFA + k, 0xFFFFFE00 + 160 * k, 0x11223344, pt=8)
        frames.append((start + usec // 1000000, usec % 1000000, wrap(net(pkt)), None))
    return frames


def capture_seeds():
    write("fuzz_pcap_capture", "ethernet_rtp.pcap", pcap_file(1, rtp_frames(ethernet, jitter=(0, 5000, 0, 30000))))
    mix = rtp_frames(cooked, n=4)
    mix.append((1700000001, 0, cooked(ipv4(b"GET /", proto=6)), None))
    mix.append((1700000001, 10, cooked(ipv4(b"", proto=6, tcp_flags=0x02)), None))
    mix.append((1700000001, 20, cooked(ipv4(b"x" * 40)), 30))
    mix.append((1700000001, 30, cooked(b"\x60" + b"\x00" * 39, ethertype=0x86DD), None))
    write("fuzz_pcap_capture", "cooked_mixed.pcap", pcap_file(113, mix))
    write("fuzz_pcap_capture", "ethernet_rtp.pcapng", pcapng_file(1, rtp_frames(ethernet, n=5)))
    # A time jump between two packets of one stream.
    jump = rtp_frames(ethernet, n=3)
    jump.append((1700003600, 0, ethernet(ipv4(rtp(3, 960, 0x11223344, pt=8))), None))
    write("fuzz_pcap_capture", "ethernet_time_jump.pcap", pcap_file(1, jump))
    # IPv6 behind hop-by-hop options in the second cooked-capture header, and
    # IPv4 under two VLAN tags.
    v6 = rtp_frames(lambda l3: cooked2(l3, 0x86DD), n=6, net=lambda p: ipv6(p, [(IPV6_HOP, ipv6_opts())]))
    write("fuzz_pcap_capture", "cooked2_ipv6_rtp.pcap", pcap_file(276, v6))
    write("fuzz_pcap_capture", "qinq_rtp.pcap", pcap_file(1, rtp_frames(lambda l3: tagged(l3, [0x88A8, 0x8100]), n=6)))


def frame_seeds():
    pkt = rtp(1000, 160, 0x11223344, pt=8)
    write("fuzz_pcap_frame", "eth_udp_rtp", b"\x00" + ethernet(ipv4(pkt)))
    write("fuzz_pcap_frame", "sll_tcp_psh", b"\x01" + cooked(ipv4(b"payload", proto=6, doff=8)))
    write("fuzz_pcap_frame", "eth_vlan", b"\x00" + ethernet(be16(100) + be16(0x0800) + ipv4(pkt), 0x8100))
    write("fuzz_pcap_frame", "eth_ip_options", b"\x00" + ethernet(ipv4(pkt, ihl=7)))
    write("fuzz_pcap_frame", "sll_fragment", b"\x01" + cooked(ipv4(pkt, frag=0x2000)))
    write("fuzz_pcap_frame", "eth_total_len_short", b"\x00" + ethernet(ipv4(pkt, total_len=24)))
    write("fuzz_pcap_frame", "eth_udp_len_short", b"\x00" + ethernet(ipv4(pkt, udp_len=12)))
    write("fuzz_pcap_frame", "eth_qinq", b"\x00" + tagged(ipv4(pkt), [0x88A8, 0x8100]))
    write("fuzz_pcap_frame", "sll2_udp", b"\x02" + cooked2(ipv4(pkt)))
    exts = [(IPV6_HOP, ipv6_opts()), (IPV6_ROUTING, ipv6_opts(2)), (IPV6_FRAGMENT, ipv6_frag(0, False)),
            (IPV6_DEST, ipv6_opts(1))]
    write("fuzz_pcap_frame", "eth_ipv6_exts", b"\x00" + ethernet(ipv6(pkt, exts), 0x86DD))
    write("fuzz_pcap_frame", "sll2_ipv6_fragment", b"\x02" + cooked2(ipv6(pkt, [(IPV6_FRAGMENT, ipv6_frag(0, True))]), 0x86DD))
    write("fuzz_pcap_frame", "eth_vlan_ipv6_tcp", b"\x00" + tagged(ipv6(b"data", [(IPV6_DEST, ipv6_opts())], proto=6), [0x8100], 0x86DD))


# --- configuration commands -------------------------------------------------------


def vty_seeds():
    full = (b"buffer-depth 3 6\nthinning-interval 9\nmax-future-sec 4\nstart-min-delta 15\n"
            b"start-max-delta 80\nunderrun-extension 5\nmarker-handling handover\n")
    write("fuzz_vty_kvjit", "config_text", b"\x01" + full)
    write("fuzz_vty_kvjit", "lines_terminal", b"\x02" + full.replace(b"\n", b"\r\n"))
    neg = (b"! comment\n  # another\n\nno start-min-delta\nno start-max-delta\n"
           b"no underrun-extension\nmarker-handling ignore\n\tbuffer-depth   1 1  \n")
    write("fuzz_vty_kvjit", "negations_blanks", b"\x00" + neg)
    bad = (b"buffer-depth 5 4\nbuffer-depth 0 4\nthinning-interval 1\nmax-future-sec 65536\n"
           b"marker-handling both\nbuffer-depth 3\nunknown-command 1\nstart-min-delta 007\n")
    write("fuzz_vty_kvjit", "refused_lines", b"\x00" + bad)
    write("fuzz_vty_kvjit", "config_stops_at_warning", b"\x01" + b"thinning-interval 5\nbuffer-depth 9 2\nmax-future-sec 3\n")


# --- Evix -----------------------------------------------------------------------

AMR_BYTES = [12, 13, 15, 17, 19, 20, 26, 31]


def evix_frame(ctr, amr_ft, seq=0, cid=1, marker=0, q=1, cmr=7):
    hdr = bytes([q | (ctr << 2) | (1 << 5) | (marker << 7), seq, cid, cmr | (amr_ft << 4)])
    return hdr + bytes((k * 7) & 0xFF for k in range((ctr + 1) * AMR_BYTES[amr_ft]))


EO_RAW, EO_BUILT, EO_CLOCK, EO_FLUSH = 0, 1, 3, 4


def eo_built(frames):
    out = bytes([EO_BUILT, len(frames)])
    for b0, seq, cid, b3, spoil in frames:
        out += bytes([b0, seq, cid, b3, spoil])
    return out


def evix_output_seeds():
    head = be32(0x11223344) + bytes([98]) + be16(0xFFFE) + be32(0xFFFFFF00)
    steady = b""
    for s in range(4):
        steady += bytes([EO_RAW]) + blob(evix_frame(1, 7, seq=s)) + bytes([EO_CLOCK, 20, EO_CLOCK, 20])
    write("fuzz_evix_output", "raw_frames_timer", head + steady)
    many = eo_built([(0x01 | 7 << 2, 1, 2, 0x07, 0), (0x04, 2, 2, 0x27, 0), (0x80, 3, 2, 0x57, 0)])
    many += bytes([EO_CLOCK, 10]) + eo_built([(0x1C, 4, 3, 0x17, 0)]) + bytes([EO_FLUSH])
    write("fuzz_evix_output", "built_batches_flush", head + many)
    bad = eo_built([(0x00, 1, 1, 0x07, 0xC0), (0x00, 1, 1, 0xF7, 0x30), (0x08, 1, 1, 0x37, 0x0C)])
    bad += bytes([EO_RAW]) + blob(evix_frame(0, 2) + b"\x20\x00") + bytes([EO_CLOCK, 200])
    write("fuzz_evix_output", "spoiled_frames", head + bad)


EI_PACKET, EI_RAW, EI_OPEN, EI_CLOSE, EI_DELIVER, EI_CLOCK, EI_FACTOR = 0, 2, 3, 4, 5, 6, 7


def ei_pkt(cid, ft=7, q=1, marker=False, f_bit=False, cmr=0x70, length=None):
    flags = (1 if marker else 0) | (2 if f_bit else 0) | (4 if length is not None else 0)
    toc = (0x80 if f_bit else 0) | (ft << 3) | (q << 2)
    out = bytes([EI_PACKET, cid, flags, toc, cmr])
    return out + (bytes([length]) if length is not None else b"")


def evix_input_seeds():
    head = bytes([250, 4])
    opened = bytes([EI_OPEN, 1, 0, EI_OPEN, 2, 1])
    flow = b"".join(ei_pkt(1) + ei_pkt(2, ft=2) + bytes([EI_CLOCK, 20]) for _ in range(6))
    write("fuzz_evix_input", "two_circuits_timer", head + opened + flow + bytes([EI_CLOCK, 100]))
    changes = opened + ei_pkt(1) + ei_pkt(1, marker=True) + ei_pkt(1, cmr=0x20) + ei_pkt(1, q=0)
    changes += ei_pkt(1, ft=5) + bytes([EI_DELIVER, EI_FACTOR, 8]) + b"".join(ei_pkt(2) for _ in range(9))
    changes += bytes([EI_CLOSE, 2]) + ei_pkt(2) + bytes([EI_DELIVER])
    write("fuzz_evix_input", "frame_changes_full_batch", head + changes)
    bad = opened + ei_pkt(1, f_bit=True) + ei_pkt(1, ft=15) + ei_pkt(1, length=5) + ei_pkt(9)
    bad += bytes([EI_RAW, 1]) + blob(rtp(1, 160, 1, payload=b"\x70")) + bytes([EI_OPEN, 0xFF]) + be32(300) + b"\x00"
    bad += bytes([EI_FACTOR, 0, EI_FACTOR, 1]) + ei_pkt(1) + ei_pkt(1)
    write("fuzz_evix_input", "refused_packets", head + bad)


def main():
    kvjit_seeds()
    kvrtp_seeds()
    capture_seeds()
    frame_seeds()
    vty_seeds()
    evix_output_seeds()
    evix_input_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
