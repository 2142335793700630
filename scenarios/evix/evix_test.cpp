/* Runs the Evix input batcher and output scheduler back to back: copies of
 * one AMR RTP packet go into an input handle on up to four circuits, every
 * batch it delivers is split into frames and scheduled on the output handle
 * of each frame's circuit, and every rebuilt packet must carry the sample's
 * payload unchanged. As many packets must come out with the RTP marker as
 * went in with it. The trace goes to standard error. */
#include <evikworks/core/clock.h>
#include <evikworks/core/log.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/netif/evix.h>
#include <evikworks/netif/rtp.h>

#include <arpa/inet.h>
#include <talloc.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

enum { DEVIX_TEST };

const struct log_info_cat evix_test_cat[] = {
	{"DEVIX_TEST", "\033[1;35m", "evix test", 1, 1},
};

const struct log_info evix_test_log_info = {
	.filter_fn = nullptr,
	.cat = evix_test_cat,
	.num_cat = sizeof(evix_test_cat) / sizeof(evix_test_cat[0]),
	.num_cat_user = 0,
	.save_fn = nullptr,
	.print_fn = nullptr,
};

/* The sample: RTP version 2, payload type 98, sequence number 16332,
 * timestamp 108399, then one octet-aligned AMR 5.90 frame (CMR 2, TOC F 0,
 * FT 2, Q 1) with its 15 speech bytes. Only the sequence number changes. */
uint8_t rtp_pkt[29] = {
	0x80, 0x62, 0x3f, 0xcc, 0x00, 0x01, 0xa7, 0x6f, 0x07, 0x09, 0x00, 0x62, 0x20, 0x14, 0xff,
	0xd4, 0xf9, 0xff, 0xfb, 0xe7, 0xeb, 0xf9, 0x9f, 0xf8, 0xf2, 0x26, 0x33, 0x65, 0x54,
};
constexpr size_t rtp_hdr_len = 12;
constexpr size_t payload_len = sizeof(rtp_pkt) - rtp_hdr_len;

int rtp_pkts;
int mark_pkts;
struct evix_out_handle *h_output[4];
struct evix_in_handle *h_input;

/* Lives until the process ends. */
void *root_ctx;

/* Both clocks as the trace prefix shows them, the monotonic one read first. */
struct clock_stamp {
	unsigned long sys_sec, sys_usec, mono_sec, mono_usec;
};

clock_stamp read_clocks()
{
	struct timespec mono {};
	struct timeval sys {};
	evik_clock_gettime(CLOCK_MONOTONIC, &mono);
	evik_gettimeofday(&sys, nullptr);
	return {(unsigned long)sys.tv_sec, (unsigned long)sys.tv_usec, (unsigned long)mono.tv_sec,
		(unsigned long)(mono.tv_nsec / 1000)};
}

#define TRACE_PREFIX "sys={%lu.%06lu}, mono={%lu.%06lu}: "
/* One trace line on standard error: the prefix, then fmt with its arguments. */
#define TRACE(fmt, ...)                                                                            \
	do {                                                                                       \
		const clock_stamp t_ = read_clocks();                                              \
		fprintf(stderr, TRACE_PREFIX fmt, t_.sys_sec, t_.sys_usec, t_.mono_sec,            \
			t_.mono_usec __VA_OPT__(, ) __VA_ARGS__);                                  \
	} while (0)

void clock_override_enable(bool enable)
{
	evik_gettimeofday_override = enable;
	evik_clock_override_enable(CLOCK_MONOTONIC, enable);
}

void clock_override_add_debug(int64_t sec, int64_t usec, bool dbg)
{
	evik_gettimeofday_override_add(time_t(sec), long(usec));
	evik_clock_override_add(CLOCK_MONOTONIC, time_t(sec), long(usec * 1000));
	if (dbg)
		TRACE("clock_override_add\n");
}

/* Appends v in decimal, at least width digits, for the signal handler, which
 * may not use stdio. */
char *put_decimal(char *p, unsigned long v, int width)
{
	char digits[24];
	int n = 0;
	do {
		digits[n++] = char('0' + v % 10);
		v /= 10;
	} while (v != 0);
	while (n < width)
		digits[n++] = '0';
	while (n > 0)
		*p++ = digits[--n];
	return p;
}

char *put_text(char *p, const char *text)
{
	while (*text != '\0')
		*p++ = *text++;
	return p;
}

/* Runs in signal context: the clocks are plain reads of the override values,
 * the line is formatted by hand and written with write(). */
void sigalarm_handler(int)
{
	const clock_stamp t = read_clocks();
	char line[160];
	char *p = put_text(line, "sys={");
	p = put_decimal(p, t.sys_sec, 1);
	p = put_text(p, ".");
	p = put_decimal(p, t.sys_usec, 6);
	p = put_text(p, "}, mono={");
	p = put_decimal(p, t.mono_sec, 1);
	p = put_text(p, ".");
	p = put_decimal(p, t.mono_usec, 6);
	p = put_text(p, "}: FAIL: test did not run successfully\n");
	ssize_t written = write(STDERR_FILENO, line, size_t(p - line));
	(void)written;
	_exit(1);
}

/* A copy of the sample as it stands. */
struct msgb *new_rtp_packet()
{
	struct msgb *msg = msgb_alloc(1500, "test");
	if (msg == nullptr)
		exit(1);
	memcpy(msgb_put(msg, sizeof(rtp_pkt)), rtp_pkt, sizeof(rtp_pkt));
	return msg;
}

void mark_packet(struct msgb *msg)
{
	msg->data[1] |= 0x80;
}

void next_sample_seq()
{
	uint16_t seq;
	memcpy(&seq, rtp_pkt + 2, sizeof(seq));
	seq = htons(uint16_t(ntohs(seq) + 1));
	memcpy(rtp_pkt + 2, &seq, sizeof(seq));
}

/* A packet the batch has no room for is offered again once the batch has
 * gone out; it is never dropped. */
void offer(struct msgb *msg, int ccid)
{
	while (evix_xfrm_input(h_input, msg, ccid) > 0)
		evix_xfrm_input_deliver(h_input);
}

void tx_cb(struct msgb *msg, void *)
{
	char buf[4096];
	evik_rtp_snprintf(buf, sizeof(buf), msg);
	TRACE("extracted packet: %s\n", buf);

	/* A packet too short to hold the payload does not carry it. */
	if (msgb_length(msg) < sizeof(rtp_pkt) ||
	    memcmp(msg->data + rtp_hdr_len, rtp_pkt + rtp_hdr_len, payload_len) != 0) {
		TRACE("payload mismatch!\n");
		exit(1);
	}
	if (msg->data[1] & 0x80)
		mark_pkts--;
	rtp_pkts--;
	msgb_free(msg);
}

void evix_deliver(struct msgb *batch_msg, void *)
{
	char buf[2048];
	evix_snprintf(buf, sizeof(buf), batch_msg);
	TRACE("EVIX message (len=%d): %s\n", int(msgb_length(batch_msg)), buf);

	while (struct evix_hdr *evixh = evix_xfrm_output_pull(batch_msg)) {
		const unsigned cid = evixh->circuit_id;
		if (cid >= sizeof(h_output) / sizeof(h_output[0]) || h_output[cid] == nullptr) {
			LOGP(DEVIX_TEST, LOGL_NOTICE,
			     "frame for circuit %u skipped: no output handle\n", cid);
			continue;
		}
		evix_xfrm_output_sched(h_output[cid], evixh);
	}
	msgb_free(batch_msg);
}

void evix_test_marker(int num_ccid)
{
	for (int i = 0; i < 64; i++) {
		next_sample_seq();
		for (int j = 0; j < num_ccid; j++) {
			struct msgb *msg = new_rtp_packet();
			if (i == 0 || (i + j) % 7 == 0) {
				mark_packet(msg);
				mark_pkts++;
			}
			rtp_pkts++;
			offer(msg, j);
		}
		clock_override_add_debug(0, 20000, true);
	}

	while (rtp_pkts != 0) {
		clock_override_add_debug(1, 0, true);
		evik_select_main(0);
	}

	if (mark_pkts != 0) {
		TRACE("evix_test_marker: RTP M bit (marker) mismatch! %d\n", mark_pkts);
		exit(1);
	}
}

void evix_test_loop(int ccid)
{
	int k = 0;
	for (int i = 1; i <= 64; i++) {
		struct msgb *msg = new_rtp_packet();
		next_sample_seq();
		if (i == 1 || i == 2) {
			mark_packet(msg);
			mark_pkts++;
		}
		const int cid = (i % 2) + ccid;
		char buf[1024];
		evik_rtp_snprintf(buf, sizeof(buf), msg);
		TRACE("adding to ccid=%u %s\n", unsigned(cid), buf);
		rtp_pkts++;
		k++;
		offer(msg, cid);

		if (i % 4 == 0) {
			evix_xfrm_input_deliver(h_input);
			for (int pass = 0; pass < k - 2; pass++) {
				evik_select_main(0);
				clock_override_add_debug(0, 20000, true);
			}
			k = 0;
		}
	}

	if (mark_pkts != 0) {
		TRACE("evix_test_loop: RTP M bit (marker) mismatch! %d\n", mark_pkts);
		exit(1);
	}
}

struct evix_in_handle *new_input(const char *name)
{
	struct evix_in_handle *h = evix_xfrm_input_alloc(root_ctx);
	evix_xfrm_input_set_name(h, name);
	evix_xfrm_input_set_initial_seqnum(h, 0);
	evix_xfrm_input_set_batch_factor(h, 4);
	evix_xfrm_input_set_deliver_cb(h, evix_deliver, nullptr);
	return h;
}

} // namespace

int main()
{
	if (signal(SIGALRM, sigalarm_handler) == SIG_ERR) {
		perror("signal");
		exit(1);
	}
	clock_override_enable(true);
	root_ctx = talloc_named_const(nullptr, 1, "Root context");
	msgb_talloc_ctx_init(root_ctx, 0);
	evik_init_logging2(root_ctx, &evix_test_log_info);
	log_set_log_level(evik_stderr_target, 1);
	log_set_print_filename2(evik_stderr_target, LOG_FILENAME_NONE);
	log_set_print_category(evik_stderr_target, 1);
	log_set_print_category_hex(evik_stderr_target, 0);
	log_set_use_color(evik_stderr_target, 0);

	for (unsigned i = 0; i < 4; i++) {
		h_output[i] = evix_xfrm_output_alloc(nullptr);
		evix_xfrm_output_set_rtp_ssrc(h_output[i], 117440512 + i);
		evix_xfrm_output_set_rtp_pl_type(h_output[i], 98);
		evix_xfrm_output_set_tx_cb(h_output[i], tx_cb, nullptr);
		h_output[i]->rtp_seq = 9158;
		h_output[i]->rtp_timestamp = 1681692777;
	}

	alarm(10);

	h_input = new_input("first");
	for (int cid = 0; cid < 4; cid++)
		evix_xfrm_input_open_circuit(h_input, cid, 0);
	evix_test_marker(4);
	for (int cid = 0; cid < 4; cid++)
		evix_xfrm_input_close_circuit(h_input, cid);
	talloc_free(h_input);
	h_input = nullptr;

	h_input = new_input("second");
	evix_xfrm_input_open_circuit(h_input, 0, 0);
	evix_xfrm_input_open_circuit(h_input, 1, 0);
	evix_xfrm_input_open_circuit(h_input, 2, 1);
	evix_xfrm_input_open_circuit(h_input, 3, 1);
	for (int pass = 0; pass < 10; pass++)
		evik_select_main(0);
	evix_test_loop(0);
	evix_test_loop(2);
	for (int cid = 0; cid < 4; cid++)
		evix_xfrm_input_close_circuit(h_input, cid);
	evix_xfrm_input_open_circuit(h_input, 0, 0);
	evix_xfrm_input_open_circuit(h_input, 1, 1);
	evix_test_loop(0);
	evix_xfrm_input_close_circuit(h_input, 0);
	evix_xfrm_input_close_circuit(h_input, 1);
	talloc_free(h_input);
	h_input = nullptr;

	for (unsigned i = 0; i < 4; i++) {
		TRACE("Flushing CID %u\n", i);
		evix_xfrm_output_flush(h_output[i]);
	}
	for (unsigned i = 0; i < 4; i++) {
		talloc_free(h_output[i]);
		h_output[i] = nullptr;
	}

	TRACE("OK: Test passed\n");
	return 0;
}
