/* Many endpoints in one event loop: ENDPOINTS endpoints in pairs that talk to
 * each other over loopback, each with its own jitter buffer, all driven by one
 * timer. One loop and one timer carry any number of calls; what grows is one
 * poll and one send per endpoint and tick, and two descriptors per endpoint
 * with RTCP (one here, without).
 *
 *   many [ENDPOINTS [SECONDS]]
 */
#define _POSIX_C_SOURCE 200809L

#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <talloc.h>

#include "quantum_tick.h"

enum {
	CLOCK_KHZ = 8,
	QUANTUM_MS = 20,
	QUANTUM_BYTES = CLOCK_KHZ * QUANTUM_MS,
	PT_PCMU = 0,
};

struct call_set {
	struct evik_kvrtp **endp;
	unsigned int count;
	struct quantum_tick tick;
	unsigned int ticks_left;
	unsigned long played, silent;
};

/* One tick for every endpoint: play one quantum, send one. */
static void on_tick(void *data)
{
	struct call_set *set = data;
	uint8_t quantum[QUANTUM_BYTES];
	unsigned int i;

	memset(quantum, 0xff, sizeof(quantum));
	for (i = 0; i < set->count; i++) {
		struct msgb *in = evik_kvrtp_kvjit_rx_poll(set->endp[i]);
		if (in != NULL) {
			set->played++;
			msgb_free(in);
		} else {
			set->silent++;
		}
		evik_kvrtp_tx_quantum(set->endp[i], quantum, sizeof(quantum), PT_PCMU, false, true,
				      false);
	}
	if (--set->ticks_left > 0) {
		quantum_tick_again(&set->tick);
	}
}

/* Endpoints 2k and 2k+1 become a pair pointed at each other. */
static int open_pairs(void *ctx, struct call_set *set, const struct evik_kvjit_config *cfg)
{
	struct evik_sockaddr any, addr[2];
	unsigned int i;

	if (evik_sockaddr_from_str(&any, "127.0.0.1:0") < 0)
		return -1;
	for (i = 0; i < set->count; i++) {
		struct evik_kvrtp *endp = evik_kvrtp_create(ctx, CLOCK_KHZ, QUANTUM_MS, true, cfg);
		set->endp[i] = endp;
		if (endp == NULL || evik_kvrtp_bind_local(endp, &any, false) < 0 ||
		    evik_sock_get_local(evik_kvrtp_get_rtp_fd(endp), &addr[i % 2]) < 0)
			return -1;
		evik_kvrtp_kvjit_rx_ctrl(endp, true);
		if (i % 2 == 1) {
			evik_kvrtp_set_remote(set->endp[i - 1], &addr[1]);
			evik_kvrtp_set_remote(endp, &addr[0]);
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	void *ctx = talloc_named_const(NULL, 0, "many");
	struct evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	const int count = argc > 1 ? atoi(argv[1]) : 200;
	const int seconds = argc > 2 ? atoi(argv[2]) : 5;
	struct call_set set = {0};
	unsigned int i;
	int ok;

	if (cfg == NULL || count < 2 || count % 2 != 0 || seconds < 1) {
		fprintf(stderr, "usage: many [ENDPOINTS (even, at least 2) [SECONDS]]\n");
		talloc_free(ctx);
		return 1;
	}
	set.count = (unsigned int)count;
	set.endp = talloc_zero_array(ctx, struct evik_kvrtp *, set.count);
	if (set.endp == NULL || open_pairs(ctx, &set, cfg) < 0) {
		fprintf(stderr, "many: cannot set up %u endpoints (descriptor limit?)\n",
			set.count);
		talloc_free(ctx); /* frees the endpoints made so far, closing their sockets */
		return 1;
	}

	set.ticks_left = (unsigned int)seconds * 1000 / QUANTUM_MS;
	quantum_tick_start(&set.tick, QUANTUM_MS, on_tick, &set);
	while (evik_timer_pending(&set.tick.timer))
		evik_select_main(0);

	printf("%u endpoints: played %lu of %lu quanta, %lu silent\n", set.count, set.played,
	       set.played + set.silent, set.silent);
	ok = set.played > 0;
	for (i = 0; i < set.count; i++)
		evik_kvrtp_destroy(set.endp[i]);
	talloc_free(ctx);
	return ok ? 0 : 1;
}
