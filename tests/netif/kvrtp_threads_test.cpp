/* Loops side by side: threads that each run their own event loop, timers,
 * simulated clock and endpoints at the same time never see each other's
 * descriptors, timers, time or packets. */
#include "netif/kvrtp_fixture.hpp"

#include <evikworks/core/timer.h>

#include <array>
#include <atomic>
#include <thread>

namespace kvrtp_test {
namespace {

/* What one thread's call saw. */
struct call_result {
	int ticks = 0;
	int played = 0;
	int foreign = 0;         /* played quanta that another thread sent */
	int timer_elsewhere = 0; /* timer runs on a thread other than the owner */
	int64_t clock_moved_ms = 0;
	size_t blocks_left = 0; /* talloc blocks under the thread's root at the end */
	bool set_up = false;
};

/* A sender and a receiver endpoint in the calling thread; a 20 ms timer on
 * the thread's own simulated clock sends one quantum tagged with who and
 * polls the receiver. */
struct call {
	uint8_t who;
	std::thread::id owner;
	evik_kvrtp *tx;
	evik_kvrtp *rx;
	evik_timer tick;
	call_result *out;

	static void on_tick(void *data)
	{
		auto *c = static_cast<call *>(data);
		if (std::this_thread::get_id() != c->owner)
			c->out->timer_elsewhere++;
		const std::array<uint8_t, 160> payload{c->who};
		evik_kvrtp_tx_quantum(c->tx, payload.data(), payload.size(), 8, false, true, false);
		if (msgb *m = evik_kvrtp_kvjit_rx_poll(c->rx)) {
			c->out->played++;
			c->out->foreign += m->data[12] != c->who;
			msgb_free(m);
		}
		c->out->ticks++;
		evik_timer_schedule(&c->tick, 0, 20000);
	}
};

/* One thread's whole call: its own talloc root, message-buffer context,
 * clocks starting at a time of its own, endpoints and timer, 50 ticks. */
void run_call(uint8_t who, call_result &out)
{
	void *root = talloc_named_const(nullptr, 0, "thread root");
	void *msgb_ctx = msgb_talloc_ctx_init(root, 0);
	evik_test::sim_clock clock(1000 + 100 * who);
	timespec start{};
	evik_clock_gettime(CLOCK_MONOTONIC, &start);
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	call c{who,
	       std::this_thread::get_id(),
	       evik_kvrtp_create(root, 8, 20, false, nullptr),
	       evik_kvrtp_create(root, 8, 20, false, cfg),
	       {},
	       &out};
	const evik_sockaddr local = loopback_addr(AF_INET);
	if (c.tx != nullptr && c.rx != nullptr && evik_kvrtp_bind_local(c.tx, &local, false) == 0 &&
	    evik_kvrtp_bind_local(c.rx, &local, false) == 0) {
		const evik_sockaddr tx_addr = rtp_addr_of(c.tx, AF_INET);
		const evik_sockaddr rx_addr = rtp_addr_of(c.rx, AF_INET);
		evik_kvrtp_set_remote(c.tx, &rx_addr);
		evik_kvrtp_set_remote(c.rx, &tx_addr);
		evik_kvrtp_kvjit_rx_ctrl(c.rx, true);
		evik_timer_setup(&c.tick, call::on_tick, &c);
		evik_timer_schedule(&c.tick, 0, 20000);
		out.set_up = true;
		pollfd rx_fd{evik_kvrtp_get_rtp_fd(c.rx), POLLIN, 0};
		for (int t = 0; t < 50; t++) {
			clock.advance_ms(20);
			const uint32_t before = c.rx->stats.rx_rtp_pkt;
			evik_select_main(0); /* the tick: one quantum goes out */
			for (int pass = 0; pass < 20 && c.rx->stats.rx_rtp_pkt == before; pass++) {
				poll(&rx_fd, 1, 100);
				evik_select_main(0);
			}
		}
		evik_timer_del(&c.tick);
	}
	timespec end{};
	evik_clock_gettime(CLOCK_MONOTONIC, &end);
	out.clock_moved_ms =
		(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
	evik_kvrtp_destroy(c.tx);
	evik_kvrtp_destroy(c.rx);
	evik_kvjit_config_free(cfg);
	talloc_free(msgb_ctx);
	out.blocks_left = talloc_total_blocks(root) - 1;
	talloc_free(root);
}

/* Four calls at once, each in its own thread: every thread plays its own 50
 * quanta minus the start-up fill, nothing of the others', its timer runs in it
 * alone, its clock moved by its own 50 ticks only, and it leaves nothing
 * behind. The main thread's clock and message-buffer context stay as they
 * were. */
TEST(KvrtpThreads, FourLoopsRunSideBySideWithoutCrossTalk)
{
	std::array<call_result, 4> results{};
	std::vector<std::thread> threads;
	for (uint8_t who = 0; who < results.size(); who++)
		threads.emplace_back(run_call, uint8_t(who + 1), std::ref(results[who]));
	for (std::thread &t : threads)
		t.join();

	for (const call_result &r : results) {
		ASSERT_TRUE(r.set_up);
		EXPECT_EQ(50, r.ticks);
		EXPECT_GE(r.played, 45) << "all but the start-up fill";
		EXPECT_EQ(0, r.foreign);
		EXPECT_EQ(0, r.timer_elsewhere);
		EXPECT_EQ(1000, r.clock_moved_ms);
		EXPECT_EQ(0u, r.blocks_left);
	}
	/* The threads' simulated clocks and contexts never touched this one's. */
	const timespec *main_value = evik_clock_override_gettimespec(CLOCK_MONOTONIC);
	EXPECT_EQ(0, main_value->tv_sec);
	EXPECT_EQ(0, main_value->tv_nsec);
	EXPECT_EQ(nullptr, msgb_talloc_ctx());
}

} // namespace
} // namespace kvrtp_test
