/* A relay between two RTP legs, A and B: what arrives from A is played
 * through the jitter buffer of the A leg and sent on to B as our own stream,
 * one quantum per tick, and the same the other way. Each leg sends RTCP:
 * sender reports with a reception-report block about what it receives, and
 * the SDES naming the relay.
 *
 *   relay [SECONDS]
 *
 * So that it runs on its own, two more endpoints in the same process stand in
 * for the parties A and B; in a real program they are elsewhere. */
#define _POSIX_C_SOURCE 200809L

#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>
#include <evikworks/netif/rtp.h>

#include <errno.h>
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
	SR_EVERY = 25, /* an SR after every 25 quanta sent: twice a second */
};

struct relay {
	struct evik_kvrtp *leg_a, *leg_b;     /* the relay's own two endpoints */
	struct evik_kvrtp *party_a, *party_b; /* stand in for the two far ends */
	struct quantum_tick tick;
	unsigned int ticks_left;
	unsigned int relayed[2]; /* quanta passed on: A to B, B to A */
};

/* Plays one quantum out of from's jitter buffer and sends it on through to.
 * A quantum without a packet is skipped on the other side too, so that the
 * timestamps there go on at the same pace. Returns 1 when one was sent. */
static unsigned int pass_on(struct evik_kvrtp *from, struct evik_kvrtp *to)
{
	struct msgb *in = evik_kvrtp_kvjit_rx_poll(from);
	const struct rtp_hdr *h;
	const uint8_t *payload;
	unsigned int len = 0;

	if (in == NULL) {
		evik_kvrtp_tx_skip(to);
		return 0;
	}
	h = evik_rtp_get_hdr(in);
	payload = evik_rtp_get_payload(in, &len);
	evik_kvrtp_tx_quantum(to, payload, len, evik_rtp_hdr_payload_type(h),
			      evik_rtp_hdr_marker(h), false, false);
	msgb_free(in);
	return 1;
}

static void on_tick(void *data)
{
	struct relay *r = data;
	uint8_t quantum[QUANTUM_BYTES];

	/* The parties talk: A sends 0x11 bytes, B 0x22. */
	memset(quantum, 0x11, sizeof(quantum));
	evik_kvrtp_tx_quantum(r->party_a, quantum, sizeof(quantum), PT_PCMU, false, true, false);
	memset(quantum, 0x22, sizeof(quantum));
	evik_kvrtp_tx_quantum(r->party_b, quantum, sizeof(quantum), PT_PCMU, false, true, false);
	/* What the parties receive back is not played here: drop it. */
	msgb_free(evik_kvrtp_kvjit_rx_poll(r->party_a));
	msgb_free(evik_kvrtp_kvjit_rx_poll(r->party_b));

	r->relayed[0] += pass_on(r->leg_a, r->leg_b);
	r->relayed[1] += pass_on(r->leg_b, r->leg_a);

	if (--r->ticks_left > 0) {
		quantum_tick_again(&r->tick);
	}
}

/* An endpoint with its own jitter buffer, RTP and RTCP bound on loopback at
 * ports of the kernel's choice, an SDES and an SR every SR_EVERY quanta.
 * Its RTP address goes to *bound. */
static struct evik_kvrtp *open_endpoint(void *ctx, const struct evik_kvjit_config *cfg,
					const char *cname, struct evik_sockaddr *bound)
{
	struct evik_kvrtp *endp = evik_kvrtp_create(ctx, CLOCK_KHZ, QUANTUM_MS, true, cfg);
	struct evik_sockaddr any;
	int rc = -EADDRINUSE;
	int attempt;

	/* RTCP goes on the port after the one the kernel picks for RTP, which
	 * another program may hold: then try another pair. */
	if (endp != NULL && evik_sockaddr_from_str(&any, "127.0.0.1:0") == 0)
		for (attempt = 0; attempt < 20 && rc == -EADDRINUSE; attempt++)
			rc = evik_kvrtp_bind_local(endp, &any, true);
	if (endp == NULL || rc < 0 || evik_sock_get_local(evik_kvrtp_get_rtp_fd(endp), bound) < 0 ||
	    evik_kvrtp_set_sdes(endp, cname, NULL, NULL, NULL, NULL, "relay example", NULL) < 0) {
		evik_kvrtp_destroy(endp);
		return NULL;
	}
	evik_kvrtp_set_auto_rtcp_interval(endp, SR_EVERY);
	evik_kvrtp_kvjit_rx_ctrl(endp, true);
	return endp;
}

/* Points a and b at each other. */
static void connect_pair(struct evik_kvrtp *a, const struct evik_sockaddr *a_addr,
			 struct evik_kvrtp *b, const struct evik_sockaddr *b_addr)
{
	evik_kvrtp_set_remote(a, b_addr);
	evik_kvrtp_set_remote(b, a_addr);
}

static void report_leg(const char *name, struct evik_kvrtp *leg)
{
	const struct evik_kvrtp_stats *st = evik_kvrtp_get_stats(leg);

	printf("leg %s: %u RTP and %u RTCP received, %u quanta and %u RTCP sent; "
	       "the party reports %d lost, jitter %u\n",
	       name, st->rx_rtp_pkt, st->rx_rtcp_pkt, st->tx_rtp_pkt, st->tx_rtcp_pkt,
	       evik_kvrtp_rr_lost_cumulative(leg), evik_kvrtp_rr_jitter_last(leg));
}

int main(int argc, char **argv)
{
	void *ctx = talloc_named_const(NULL, 0, "relay");
	struct evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	const unsigned int seconds = argc > 1 ? (unsigned int)atoi(argv[1]) : 5;
	struct relay r = {0};
	struct evik_sockaddr leg_a, leg_b, party_a, party_b;
	int ok;

	if (cfg == NULL || seconds == 0) {
		fprintf(stderr, "usage: relay [SECONDS]\n");
		talloc_free(ctx);
		return 1;
	}
	evik_kvjit_config_set_buffer_depth(cfg, 3, 6);

	/* One jitter buffer per direction: each leg has its own, made from a
	 * copy of the same settings. */
	r.leg_a = open_endpoint(ctx, cfg, "relay-a@example", &leg_a);
	r.leg_b = open_endpoint(ctx, cfg, "relay-b@example", &leg_b);
	r.party_a = open_endpoint(ctx, cfg, "a@example", &party_a);
	r.party_b = open_endpoint(ctx, cfg, "b@example", &party_b);
	if (r.leg_a == NULL || r.leg_b == NULL || r.party_a == NULL || r.party_b == NULL) {
		fprintf(stderr, "relay: cannot set up the endpoints\n");
		talloc_free(ctx);
		return 1;
	}
	connect_pair(r.leg_a, &leg_a, r.party_a, &party_a);
	connect_pair(r.leg_b, &leg_b, r.party_b, &party_b);

	r.ticks_left = seconds * 1000 / QUANTUM_MS;
	quantum_tick_start(&r.tick, QUANTUM_MS, on_tick, &r);
	while (evik_timer_pending(&r.tick.timer))
		evik_select_main(0);

	/* A last receiver report on each leg, and one more pass of the loop so
	 * that the parties read them. */
	evik_kvrtp_send_rtcp_rr(r.leg_a);
	evik_kvrtp_send_rtcp_rr(r.leg_b);
	evik_select_main(1);

	printf("relayed %u quanta from A to B and %u from B to A\n", r.relayed[0], r.relayed[1]);
	report_leg("A", r.leg_a);
	report_leg("B", r.leg_b);
	ok = r.relayed[0] > 0 && r.relayed[1] > 0 &&
	     evik_kvrtp_get_stats(r.party_a)->rx_rtcp_pkt > 0 &&
	     evik_kvrtp_get_stats(r.party_b)->rx_rtcp_pkt > 0;

	evik_kvrtp_destroy(r.party_b);
	evik_kvrtp_destroy(r.party_a);
	evik_kvrtp_destroy(r.leg_b);
	evik_kvrtp_destroy(r.leg_a);
	talloc_free(ctx);
	return ok ? 0 : 1;
}
