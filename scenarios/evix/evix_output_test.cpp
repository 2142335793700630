/* Runs the Evix output scheduler through six fixed scenarios under the
 * simulated clock: consecutive frames, interleaved frames, two frames
 * received together, a lost frame, an explicit flush and a wrap of the Evix
 * sequence number. Every packet the scheduler transmits leaves a trace line
 * on standard output; assertions stop the run when the queue or the timer is
 * not in the state a step expects. */
#include <evikworks/core/clock.h>
#include <evikworks/core/list.h>
#include <evikworks/core/log.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

const struct log_info_cat jibuf_test_cat[] = {
	{},
	{},
	{},
	{"DLMUX", nullptr, "Evikworks Evix", 1, 1},
};

/* Lives until the process ends. */
void *root_ctx;

uint8_t evix_next_seq;

void clock_debug(const char *text)
{
	struct timespec mono {};
	struct timeval sys {};
	evik_clock_gettime(CLOCK_MONOTONIC, &mono);
	evik_gettimeofday(&sys, nullptr);
	printf("sys={%lu.%06lu}, mono={%lu.%06lu}: %s\n", (unsigned long)sys.tv_sec,
	       (unsigned long)sys.tv_usec, (unsigned long)mono.tv_sec,
	       (unsigned long)(mono.tv_nsec / 1000), text);
}

void clock_override_enable(bool enable)
{
	evik_gettimeofday_override = enable;
	evik_clock_override_enable(CLOCK_MONOTONIC, enable);
}

void clock_override_set(int64_t sec, int64_t usec)
{
	evik_gettimeofday_override_time.tv_sec = time_t(sec);
	evik_gettimeofday_override_time.tv_usec = suseconds_t(usec);
	struct timespec *mono = evik_clock_override_gettimespec(CLOCK_MONOTONIC);
	mono->tv_sec = time_t(sec);
	mono->tv_nsec = long(usec * 1000);
	clock_debug("clock_override_set");
}

void clock_override_add_debug(int64_t sec, int64_t usec, bool dbg)
{
	evik_gettimeofday_override_add(time_t(sec), long(usec));
	evik_clock_override_add(CLOCK_MONOTONIC, time_t(sec), long(usec * 1000));
	if (dbg)
		clock_debug("clock_override_add");
}

/* Runs in signal context: only write() and _exit(). */
void sigalarm_handler(int)
{
	static const char line[] = "FAIL: test did not run successfully\n";
	ssize_t written = write(STDOUT_FILENO, line, sizeof(line) - 1);
	(void)written;
	_exit(1);
}

void evix_init(uint8_t seq)
{
	evix_next_seq = seq;
}

struct msgb *evix_new(uint8_t cid, uint8_t seq, uint8_t batch_factor)
{
	struct msgb *msg = msgb_alloc(1500, "test");
	if (msg == nullptr)
		exit(1);
	auto *evixh = reinterpret_cast<struct evix_hdr *>(msgb_put(msg, sizeof(struct evix_hdr)));
	evixh->amr_q = 0;
	evixh->amr_f = 0;
	evixh->rtp_m = 0;
	evixh->ctr = (batch_factor - 1) % 8;
	evixh->ft = 1;
	evixh->seq = seq;
	evixh->circuit_id = cid;
	evixh->amr_ft = 2;
	evixh->amr_cmr = 0;
	const unsigned speech = unsigned(evik_amr_bytes(evixh->amr_ft) * batch_factor);
	memset(msgb_put(msg, speech), 0, speech); /* silence */
	return msg;
}

struct msgb *evix_next()
{
	evix_next_seq++;
	return evix_new(0, evix_next_seq, 6);
}

/* Builds the next frame and hands it to the handle, which must take all of
 * its packets. */
void schedule_next_frame(struct evix_out_handle *h_output)
{
	struct msgb *msg = evix_next();
	struct evix_hdr *_evixh = evix_xfrm_output_pull(msg);
	EVIK_ASSERT(_evixh);
	int _rc = evix_xfrm_output_sched(h_output, _evixh);
	/* The assertion prints the expression as written here. */
	// clang-format off
	EVIK_ASSERT(_rc == _evixh->ctr+1);
	// clang-format on
	msgb_free(msg);
}

void tx_cb(struct msgb *msg, void *data)
{
	auto *h_output = static_cast<struct evix_out_handle *>(data);
	const struct rtp_hdr *rtph = evik_rtp_get_hdr(msg);
	const unsigned enqueued = llist_count(&h_output->list);
	char buf[250];
	if (rtph != nullptr)
		snprintf(buf, sizeof(buf), "dequeue: seq=%u ts=%u%s enqueued=%u",
			 unsigned(evik_rtp_hdr_seq(rtph)), unsigned(evik_rtp_hdr_timestamp(rtph)),
			 evik_rtp_hdr_marker(rtph) ? " M" : "", enqueued);
	else
		snprintf(buf, sizeof(buf), "dequeue: not an RTP packet (len=%u) enqueued=%u",
			 unsigned(msgb_length(msg)), enqueued);
	clock_debug(buf);
	msgb_free(msg);
}

/* A step of the scenarios: the clock moves by usec, a label says what the
 * step expects, and one pass of the event loop runs the due timers. */
void advance_label_pass(int64_t usec, const char *label)
{
	clock_override_add_debug(0, usec, true);
	clock_debug(label);
	evik_select_main(0);
}

struct evix_out_handle *scenario_start(const char *name, uint8_t first_seq)
{
	printf("===%s===\n", name);
	clock_override_enable(true);
	clock_override_set(0, 0);
	evix_init(first_seq);
	struct evix_out_handle *h_output = evix_xfrm_output_alloc(nullptr);
	evix_xfrm_output_set_rtp_ssrc(h_output, 117440512);
	evix_xfrm_output_set_rtp_pl_type(h_output, 98);
	evix_xfrm_output_set_tx_cb(h_output, tx_cb, h_output);
	h_output->rtp_seq = 50;
	h_output->rtp_timestamp = 500;
	return h_output;
}

void test_output_consecutive()
{
	struct evix_out_handle *h_output = scenario_start(__func__, 32);

	schedule_next_frame(h_output);
	clock_debug("first dequed before first select");
	evik_select_main(0);
	advance_label_pass(20000, "second select, second dequed");
	advance_label_pass(20000, "third select, third dequed");
	advance_label_pass(20000, "fourth select, fourth dequed");
	advance_label_pass(20000, "fifth select, fifth dequed");
	advance_label_pass(20000, "sixth select, sixth dequed");
	EVIK_ASSERT(llist_empty(&h_output->list));

	clock_debug("send second evix frame");
	schedule_next_frame(h_output);
	clock_debug("first dequed before first select");
	evik_select_main(0);
	advance_label_pass(20000, "second select, second dequed");
	advance_label_pass(80000, "third select, four packet should be dequeued");
	EVIK_ASSERT(llist_empty(&h_output->list));
	EVIK_ASSERT(!evik_timer_pending(&h_output->timer));

	clock_debug("calling flush on empty list, should do nothing");
	evix_xfrm_output_flush(h_output);
	EVIK_ASSERT(llist_empty(&h_output->list));
	EVIK_ASSERT(!evik_timer_pending(&h_output->timer));

	talloc_free(h_output);
}

void test_output_interleaved()
{
	struct evix_out_handle *h_output = scenario_start(__func__, 32);

	schedule_next_frame(h_output);
	advance_label_pass(40000, "select, 3 dequed, 3 still queued");

	clock_debug("next frame arrives, 3 pending rtp packets are dequeued and first of new evix "
		    "frame too");
	schedule_next_frame(h_output);
	evik_select_main(0);
	EVIK_ASSERT(llist_count(&h_output->list) == 5);

	advance_label_pass(100000, "calling select, then all should be out");
	EVIK_ASSERT(llist_empty(&h_output->list));
	EVIK_ASSERT(!evik_timer_pending(&h_output->timer));

	talloc_free(h_output);
}

void test_output_2together()
{
	struct evix_out_handle *h_output = scenario_start(__func__, 32);

	schedule_next_frame(h_output);
	clock_debug("calling select in between 2 evix recv");
	evik_select_main(0);

	schedule_next_frame(h_output);
	clock_debug("calling select after receiving 2nd evix. Dequeue 1st evix frame and 1st rtp "
		    "from 2nd evix frame.");
	evik_select_main(0);
	EVIK_ASSERT(llist_count(&h_output->list) == 5);

	advance_label_pass(100000, "select, all 5 remaining should be out");
	EVIK_ASSERT(llist_empty(&h_output->list));
	EVIK_ASSERT(!evik_timer_pending(&h_output->timer));

	talloc_free(h_output);
}

void test_output_frame_lost()
{
	struct evix_out_handle *h_output = scenario_start(__func__, 32);

	clock_debug("first evix frame");
	schedule_next_frame(h_output);
	clock_override_add_debug(0, 100000, true);
	evik_select_main(0);

	clock_debug("one evix frame is now lost (seq++)");
	msgb_free(evix_next());

	clock_override_add_debug(0, 120000, true);
	clock_debug("3rd evix frame arrives");
	schedule_next_frame(h_output);
	clock_override_add_debug(0, 100000, true);
	evik_select_main(0);
	EVIK_ASSERT(llist_empty(&h_output->list));
	EVIK_ASSERT(!evik_timer_pending(&h_output->timer));

	talloc_free(h_output);
}

void test_output_flush()
{
	struct evix_out_handle *h_output = scenario_start(__func__, 32);

	clock_debug("first evix frame");
	schedule_next_frame(h_output);
	clock_override_add_debug(0, 40000, true);
	evik_select_main(0);

	clock_debug("2nd evix frame arrives");
	schedule_next_frame(h_output);

	clock_debug("flushing, all packet should be transmitted immediately");
	EVIK_ASSERT(llist_count(&h_output->list) == 9);
	EVIK_ASSERT(evik_timer_pending(&h_output->timer));
	evix_xfrm_output_flush(h_output);
	EVIK_ASSERT(llist_empty(&h_output->list));
	EVIK_ASSERT(!evik_timer_pending(&h_output->timer));

	talloc_free(h_output);
}

/* The frame after 255 carries 0 and is taken as its successor. */
void test_output_seqnum_wraparound()
{
	struct evix_out_handle *h_output = scenario_start(__func__, 255);
	h_output->evix_seq_ack = 255;

	clock_debug("Sending evix frame with seqnum=0");
	schedule_next_frame(h_output);
	clock_override_add_debug(0, 40000, true);
	evik_select_main(0);

	clock_debug("flushing other RTP packets");
	evix_xfrm_output_flush(h_output);

	talloc_free(h_output);
}

} // namespace

/* At file scope, where the record's name may hide the type's as in C. */
static const struct log_info log_info = {
	.filter_fn = nullptr,
	.cat = jibuf_test_cat,
	.num_cat = sizeof(jibuf_test_cat) / sizeof(jibuf_test_cat[0]),
	.num_cat_user = 0,
	.save_fn = nullptr,
	.print_fn = nullptr,
};

int main()
{
	/* Finished trace lines are out even when an assertion aborts the run
	 * or the watchdog ends it. */
	setvbuf(stdout, nullptr, _IOLBF, 0);

	if (signal(SIGALRM, sigalarm_handler) == SIG_ERR) {
		perror("signal");
		exit(1);
	}
	root_ctx = talloc_named_const(nullptr, 1, "Root context");
	msgb_talloc_ctx_init(root_ctx, 0);
	evik_init_logging2(root_ctx, &log_info);
	log_set_print_filename2(evik_stderr_target, LOG_FILENAME_NONE);
	log_set_log_level(evik_stderr_target, 1);
	log_set_category_filter(evik_stderr_target, -4, 1, 1);

	alarm(10);

	test_output_consecutive();
	test_output_interleaved();
	test_output_2together();
	test_output_frame_lost();
	test_output_flush();
	test_output_seqnum_wraparound();

	fwrite("OK: Test passed\n", 1, 16, stdout);
	return 0;
}
