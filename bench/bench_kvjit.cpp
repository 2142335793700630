/* The jitter buffer per tick, as the endpoint drives it: one buffer allocated
 * per arrival, one input per arrival and one output per tick, on a trace
 * with 5 % of packets reordered by one slot, 1 % duplicated and 1 % lost.
 * Beside it, for scale, a bare intrusive-list buffer that checks no header
 * and keeps no statistics. The monotonic clock is simulated, so its read is
 * an override lookup rather than a system call. */
#include <evikworks/core/clock.h>
#include <evikworks/core/list.h>
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <benchmark/benchmark.h>
#include <talloc.h>

#include <cstdint>
#include <random>
#include <vector>

#include "src/kvjit_analytics.hpp"

namespace {

constexpr uint16_t clock_khz = 8;
constexpr uint16_t quantum_ms = 20;
constexpr uint32_t tq = clock_khz * quantum_ms;
constexpr uint16_t rx_buffer_size = 172; /* what the I/O layer allocates per datagram */
constexpr size_t payload_len = 33;       /* one AMR 12.2 frame with its header */
constexpr size_t trace_ticks = 1 << 14;

/* Which packets (by index on the stream) arrive on each tick. */
struct trace {
	std::vector<uint32_t> arrivals; /* packet indices, tick after tick */
	std::vector<uint32_t> per_tick; /* how many arrive on each tick */
};

trace make_trace(uint32_t seed)
{
	std::mt19937 rng(seed);
	trace t;
	for (uint32_t i = 0; i < trace_ticks; i++) {
		const unsigned r = rng() % 100;
		if (r < 1) { /* lost */
			t.per_tick.push_back(0);
		} else if (r < 2) { /* duplicated */
			t.arrivals.insert(t.arrivals.end(), {i, i});
			t.per_tick.push_back(2);
		} else if (r < 7 && i + 1 < trace_ticks) { /* the next one overtakes it */
			t.arrivals.insert(t.arrivals.end(), {i + 1});
			t.per_tick.push_back(1);
			t.arrivals.insert(t.arrivals.end(), {i});
			t.per_tick.push_back(1);
			i++;
		} else {
			t.arrivals.push_back(i);
			t.per_tick.push_back(1);
		}
	}
	return t;
}

/* A received datagram as the I/O layer hands it over. */
msgb *rx_packet(void *ctx, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
	msgb *msg = msgb_alloc_c(ctx, rx_buffer_size, "rx");
	uint8_t *p = msgb_put(msg, 12 + payload_len);
	p[0] = 0x80;
	p[1] = 96;
	p[2] = uint8_t(seq >> 8);
	p[3] = uint8_t(seq);
	for (int k = 0; k < 4; k++) {
		p[4 + k] = uint8_t(ts >> (24 - 8 * k));
		p[8 + k] = uint8_t(ssrc >> (24 - 8 * k));
	}
	return msg;
}

class clock_guard {
public:
	clock_guard()
	{
		*evik_clock_override_gettimespec(CLOCK_MONOTONIC) = {1000, 0};
		evik_clock_override_enable(CLOCK_MONOTONIC, true);
	}
	~clock_guard() { evik_clock_override_enable(CLOCK_MONOTONIC, false); }
};

/* Plays the trace round and round; every handover_every ticks (0: never) the
 * sender changes SSRC and timestamp base, so a new stream takes over. */
struct kvjit_player {
	void *ctx;
	evik_kvjit *jb;
	const trace *t;
	uint32_t handover_every;
	uint32_t base = 0xfff00000u; /* crosses the wrap soon */
	uint32_t ssrc = 0x11223344;
	uint32_t round = 0;
	size_t a = 0, tick = 0;
	uint64_t played = 0;
};

/* One tick: what arrives, then one output. Kept out of line so that an
 * instruction count per call is the count per tick. */
__attribute__((noinline)) void kvjit_tick(kvjit_player &p)
{
	for (uint32_t n = p.t->per_tick[p.tick]; n > 0; n--, p.a++) {
		const uint32_t idx = p.round * trace_ticks + p.t->arrivals[p.a];
		evik_kvjit_input(p.jb, rx_packet(p.ctx, uint16_t(idx), p.base + idx * tq, p.ssrc));
	}
	msgb *out = evik_kvjit_output(p.jb);
	p.played += out != nullptr;
	msgb_free(out);
	evik_clock_override_add(CLOCK_MONOTONIC, 0, quantum_ms * 1000000L);

	if (++p.tick == trace_ticks) {
		p.tick = p.a = 0;
		p.round++;
	}
	if (p.handover_every && p.tick % p.handover_every == 0) {
		p.ssrc++;
		p.base += 12345; /* off the old grid as well */
	}
}

const trace &shared_trace()
{
	static const trace t = make_trace(1);
	return t;
}

void run_kvjit(benchmark::State &state, uint32_t handover_every)
{
	clock_guard clock;
	void *ctx = talloc_named_const(nullptr, 0, "bench");
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	kvjit_player p{ctx, evik_kvjit_create(ctx, clock_khz, quantum_ms, cfg), &shared_trace(),
		       handover_every};
	for (auto _ : state)
		kvjit_tick(p);

	const evik_kvjit_stats *st = evik_kvjit_get_stats(p.jb);
	state.counters["played"] =
		benchmark::Counter(double(p.played) / double(state.iterations()));
	state.counters["handovers"] = double(st->handover_out);
	state.counters["thinned"] = double(st->thinning_drops);
	evik_kvjit_destroy(p.jb);
	talloc_free(ctx);
}

void BM_KvjitSteadyState(benchmark::State &state)
{
	run_kvjit(state, 0);
}
BENCHMARK(BM_KvjitSteadyState);

void BM_KvjitRepeatedHandovers(benchmark::State &state)
{
	run_kvjit(state, uint32_t(state.range(0)));
}
BENCHMARK(BM_KvjitRepeatedHandovers)->Arg(50)->Arg(10);

/* The reception analytics of one in-order packet, nothing else. */
void BM_KvjitAnalytics(benchmark::State &state)
{
	void *ctx = talloc_named_const(nullptr, 0, "bench");
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	evik_kvjit *jb = evik_kvjit_create(ctx, clock_khz, quantum_ms, cfg);
	uint16_t seq = 0;
	uint32_t ts = 0;
	timespec now{1000, 0};
	/* The first pass starts the record, every later one continues it. */
	for (auto _ : state) {
		seq++;
		ts += tq;
		now.tv_nsec += 20000000 + (seq & 7) * 100000; /* a little jitter */
		if (now.tv_nsec >= 1000000000) {
			now.tv_nsec -= 1000000000;
			now.tv_sec++;
		}
		evik::kvjit::analytics_update(jb, {0x11223344, ts, seq}, now);
		benchmark::DoNotOptimize(jb->rr_info);
	}
	evik_kvjit_destroy(jb);
	talloc_free(ctx);
}
BENCHMARK(BM_KvjitAnalytics);

/* Bytes and talloc blocks of one instance, and the cost of making one. */
void BM_KvjitCreateDestroy(benchmark::State &state)
{
	void *ctx = talloc_named_const(nullptr, 0, "bench");
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	evik_kvjit *probe = evik_kvjit_create(ctx, clock_khz, quantum_ms, cfg);
	state.counters["bytes"] = double(talloc_total_size(probe));
	state.counters["allocs"] = double(talloc_total_blocks(probe));
	evik_kvjit_destroy(probe);
	for (auto _ : state)
		evik_kvjit_destroy(evik_kvjit_create(ctx, clock_khz, quantum_ms, cfg));
	talloc_free(ctx);
}
BENCHMARK(BM_KvjitCreateDestroy);

/* The floor under both buffers: one received buffer allocated, its header
 * written, and freed again. */
void BM_RxBufferOnly(benchmark::State &state)
{
	void *ctx = talloc_named_const(nullptr, 0, "bench");
	uint32_t idx = 0;
	for (auto _ : state) {
		idx++;
		msgb_free(rx_packet(ctx, uint16_t(idx), idx * tq, 0x11223344));
	}
	talloc_free(ctx);
}
BENCHMARK(BM_RxBufferOnly);

/* The least a fixed-delay buffer can do: no header check, no statistics, no
 * second stream; packets ordered by timestamp in an intrusive list. */
struct bare_buffer {
	llist_head queue;
	uint32_t head_ts;
	bool flowing;
};

uint32_t bare_ts(const msgb *msg)
{
	const uint8_t *p = msg->data + 4;
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void bare_input(bare_buffer &b, msgb *msg)
{
	const uint32_t ts = bare_ts(msg);
	msg->cb[0] = ts;
	if (!b.flowing && llist_empty(&b.queue))
		b.head_ts = ts;
	if (int32_t(ts - b.head_ts) < 0) {
		msgb_free(msg);
		return;
	}
	/* From the tail: in order is the common case. */
	llist_head *pos = b.queue.prev;
	for (; pos != &b.queue; pos = pos->prev) {
		const uint32_t q = uint32_t(llist_entry(pos, msgb, list)->cb[0]);
		if (q == ts) {
			msgb_free(msg);
			return;
		}
		if (int32_t(ts - q) > 0)
			break;
	}
	llist_add(&msg->list, pos);
}

msgb *bare_output(bare_buffer &b, uint32_t start_depth)
{
	if (!b.flowing) {
		if (llist_empty(&b.queue))
			return nullptr;
		const uint32_t last = uint32_t(llist_last_entry(&b.queue, msgb, list)->cb[0]);
		if ((last - b.head_ts) / tq + 1 < start_depth)
			return nullptr;
		b.flowing = true;
	}
	msgb *msg = nullptr;
	if (!llist_empty(&b.queue)) {
		msgb *first = llist_first_entry(&b.queue, msgb, list);
		if (uint32_t(first->cb[0]) == b.head_ts) {
			llist_del(&first->list);
			msg = first;
		}
	}
	b.head_ts += tq;
	return msg;
}

struct bare_player {
	void *ctx;
	bare_buffer b;
	const trace *t;
	uint32_t round = 0;
	size_t a = 0, tick = 0;
	uint64_t played = 0;
};

__attribute__((noinline)) void bare_tick(bare_player &p)
{
	constexpr uint32_t base = 0xfff00000u;
	for (uint32_t n = p.t->per_tick[p.tick]; n > 0; n--, p.a++) {
		const uint32_t idx = p.round * trace_ticks + p.t->arrivals[p.a];
		bare_input(p.b, rx_packet(p.ctx, uint16_t(idx), base + idx * tq, 0x11223344));
	}
	msgb *out = bare_output(p.b, 2);
	p.played += out != nullptr;
	msgb_free(out);
	if (++p.tick == trace_ticks) {
		p.tick = p.a = 0;
		p.round++;
	}
}

void BM_BareListSteadyState(benchmark::State &state)
{
	bare_player p{talloc_named_const(nullptr, 0, "bench"), {}, &shared_trace()};
	INIT_LLIST_HEAD(&p.b.queue);
	for (auto _ : state)
		bare_tick(p);

	state.counters["played"] =
		benchmark::Counter(double(p.played) / double(state.iterations()));
	msgb_queue_free(&p.b.queue);
	talloc_free(p.ctx);
}
BENCHMARK(BM_BareListSteadyState);

} // namespace

BENCHMARK_MAIN();
