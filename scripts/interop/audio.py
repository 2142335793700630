"""Reading recordings and finding the tone in them (standard library only)."""

import math
import statistics
import struct
import wave

RATE = 8000
BLOCK = 800  # 100 ms: a whole number of cycles for every tone the suite sends


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise ValueError(f"{path}: not 16-bit mono")
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    return rate, list(struct.unpack(f"<{len(data) // 2}h", data))


def read_raw(path, rate=RATE):
    with open(path, "rb") as f:
        data = f.read()
    data = data[: len(data) // 2 * 2]
    return rate, list(struct.unpack(f"<{len(data) // 2}h", data))


def read_audio(path):
    with open(path, "rb") as f:
        head = f.read(4)
    return read_wav(path) if head == b"RIFF" else read_raw(path)


def goertzel_power(block, freq, rate):
    """Mean power of the component at freq, in the units of the samples squared."""
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + c * s1 - s2, s1
    mag2 = s1 * s1 + s2 * s2 - c * s1 * s2
    n = len(block)
    return 2 * mag2 / (n * n)


class ToneReport:
    def __init__(self, seconds, blocks, freq_hz, tone_share):
        self.seconds = seconds  # length of the audible part
        self.blocks = blocks
        self.freq_hz = freq_hz  # from the zero crossings, the median of its blocks
        self.tone_share = tone_share  # share of the audible power at the expected tone


def analyse(path, expect_hz, silence_rms=200.0):
    rate, samples = read_audio(path)
    starts = range(0, len(samples) - BLOCK + 1, BLOCK)
    loud = [i for i in starts
            if math.sqrt(sum(x * x for x in samples[i:i + BLOCK]) / BLOCK) > silence_rms]
    if not loud:
        return ToneReport(0.0, 0, 0.0, 0.0)
    per_block = []
    total = 0.0
    at_tone = 0.0
    for i in loud:
        b = samples[i:i + BLOCK]
        # the first sample of the next block closes this block's last half cycle
        edge = samples[i:i + BLOCK + 1]
        crossings = sum(1 for p, q in zip(edge, edge[1:]) if (p < 0) != (q < 0))
        per_block.append(crossings / 2 * rate / BLOCK)
        mean = sum(b) / len(b)
        centred = [x - mean for x in b]
        total += sum(x * x for x in centred) / len(centred)
        at_tone += goertzel_power(centred, expect_hz, rate)
    seconds = len(loud) * BLOCK / rate
    # The median block: the first and last blocks of a call are partly silent.
    return ToneReport(seconds, len(loud), statistics.median(per_block),
                      at_tone / total if total else 0.0)
