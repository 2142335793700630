/* The jitter buffer fed by the input: a clock rate, a quantum and settings
 * (through the setters, so they stay valid), then a sequence of packets
 * (queued, or only noted in the reception record), output ticks, clock
 * steps, settings changes and resets. Packets are mostly
 * built from fields (so that they reach the queues), some are raw bytes.
 * After every call the sub-buffer invariants must hold and every message
 * buffer must be accounted for: queued in the instance, or freed. */
#include <evikworks/core/clock.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/rtp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "netif/kvjit_invariants.hpp"
#include "support/sim_clock.hpp"

namespace {

constexpr std::array<uint16_t, 6> clock_rates{8, 16, 48, 90, 1, 44};
constexpr std::array<uint16_t, 7> quanta{20, 10, 30, 60, 1, 1000, 7};
constexpr std::array<uint32_t, 3> ssrcs{0x11223344, 0x55667788, 0xfffffffe};

enum class op : uint8_t {
	packet,
	noted_packet, /* built from fields, only noted in the reception record */
	raw_packet,
	tick,
	tick_again,
	clock,
	settings,
	reset
};
constexpr uint8_t op_count = 8;

/* The last sequence number and timestamp sent on each stream, so that
 * packets built from fields continue a stream rather than start one. */
struct stream {
	uint16_t seq = 1000;
	uint32_t ts = 0x12345678;
};

void apply_settings(evik_kvjit_config *cfg, evik::byte_reader &rd)
{
	evik_kvjit_config_set_buffer_depth(cfg, rd.u8(), rd.u8());
	evik_kvjit_config_set_thinning_int(cfg, rd.u8());
	evik_kvjit_config_set_max_future_sec(cfg, rd.u8());
	evik_kvjit_config_set_start_min_delta(cfg, rd.u8());
	evik_kvjit_config_set_start_max_delta(cfg, rd.u8());
	evik_kvjit_config_set_underrun_ext(cfg, rd.u8());
	evik_kvjit_config_set_handover_on_marker(cfg, rd.u8() & 1);
}

/* A packet of one of the streams: the flags pick the stream and the marker,
 * the steps come from the input (the timestamp mostly by whole quanta). */
msgb *packet_from_fields(void *ctx, const evik_kvjit &jb, std::array<stream, 4> &streams,
			 evik::byte_reader &rd)
{
	const uint8_t flags = rd.u8();
	const size_t which = (flags >> 1) & 3;
	stream &s = streams[which];
	s.seq = uint16_t(s.seq + int8_t(rd.u8()));
	if (flags & 0x08)
		s.ts += rd.be32();
	else
		s.ts += uint32_t(int8_t(rd.u8())) * jb.ts_quantum;
	const uint32_t ssrc = which < ssrcs.size() ? ssrcs[which] : rd.be32();

	std::array<uint8_t, 12 + 20> bytes{};
	bytes[0] = 0x80;
	bytes[1] = uint8_t((flags & 1 ? 0x80 : 0) | 96);
	bytes[2] = uint8_t(s.seq >> 8);
	bytes[3] = uint8_t(s.seq);
	for (int i = 0; i < 4; i++) {
		bytes[4 + i] = uint8_t(s.ts >> (24 - 8 * i));
		bytes[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
	}
	return evik_fuzz::msgb_of(ctx, bytes, evik_test::rx_buffer_size);
}

size_t queued_count(const evik_kvjit &jb)
{
	return evik_test::queued(jb.sb[0]).size() + evik_test::queued(jb.sb[1]).size();
}

/* Stops the run when an invariant is broken or a message buffer is neither
 * queued nor freed; fixed_blocks are the settings record and the instance. */
void check(const evik_kvjit &jb, const evik_fuzz::counted_root &root, size_t fixed_blocks)
{
	if (const char *broken = evik_test::broken_invariant(jb)) {
		fprintf(stderr, "jitter buffer invariant broken: %s\n", broken);
		abort();
	}
	EVIK_ASSERT(root.blocks() == fixed_blocks + queued_count(jb));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	evik::byte_reader rd({data, size});
	evik_test::sim_clock clock;
	evik_fuzz::counted_root root("fuzz kvjit");

	const uint8_t rate = rd.u8();
	const uint16_t clock_khz =
		rate < 250 ? clock_rates[rate % clock_rates.size()] : uint16_t(rd.be16() | 1);
	const uint8_t q = rd.u8();
	const uint16_t quantum_ms =
		q < 250 ? quanta[q % quanta.size()] : uint16_t(rd.be16() % 1000 + 1);

	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	EVIK_ASSERT(cfg != nullptr);
	apply_settings(cfg, rd);
	evik_kvjit *jb = evik_kvjit_create(root, clock_khz, quantum_ms, cfg);
	EVIK_ASSERT(jb != nullptr);

	std::array<stream, 4> streams{};
	while (rd.left() > 0) {
		switch (op(rd.u8() % op_count)) {
		case op::packet:
			evik_kvjit_input(jb, packet_from_fields(root, *jb, streams, rd));
			break;
		case op::noted_packet: {
			msgb *msg = packet_from_fields(root, *jb, streams, rd);
			EVIK_ASSERT(evik_kvjit_note_rx(jb, msg) == 0);
			msgb_free(msg);
			break;
		}
		case op::raw_packet:
			evik_kvjit_input(jb, evik_fuzz::msgb_of(root, evik_fuzz::blob(rd)));
			break;
		case op::tick:
		case op::tick_again:
			if (msgb *msg = evik_kvjit_output(jb)) {
				/* Only valid packets are queued, and each carries its timestamp. */
				const rtp_hdr *h = evik_rtp_get_hdr(msg);
				EVIK_ASSERT(h != nullptr);
				EVIK_ASSERT(evik_rtp_hdr_timestamp(h) == uint32_t(msg->cb[0]));
				msgb_free(msg);
			}
			break;
		case op::clock: {
			const uint8_t step = rd.u8();
			if (step & 0x80)
				clock.advance_ms(int64_t(step & 0x7f) * 60000); /* minutes */
			else
				clock.advance_ms(step);
			break;
		}
		case op::settings:
			apply_settings(cfg, rd);
			evik_kvjit_set_config(jb, cfg);
			break;
		case op::reset:
			evik_kvjit_reset(jb);
			break;
		}
		check(*jb, root, 2);
	}

	evik_kvjit_destroy(jb);
	evik_kvjit_config_free(cfg);
	return 0;
}
