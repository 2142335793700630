/* A receiver: plays an RTP stream of 20 ms G.711 quanta through the endpoint's
 * jitter buffer, one quantum per tick of a timer that keeps its pace.
 *
 *   receiver [SECONDS [JITTER_BUFFER_CONFIG]]
 *
 * The jitter buffer takes its settings from a file of configuration commands
 * (jb.cfg beside this file is one). So that the program runs on its own, a
 * second endpoint in the same process stands in for the far end and sends one
 * quantum per tick; in a real program the far end is elsewhere, and only the
 * receiving half is yours. */
#define _POSIX_C_SOURCE 200809L

#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>
#include <evikworks/core/vty.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>
#include <evikworks/netif/rtp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <talloc.h>

#include "quantum_tick.h"

enum {
	CLOCK_KHZ = 8,                          /* G.711: 8000 samples a second */
	QUANTUM_MS = 20,                        /* one packet every 20 ms */
	QUANTUM_BYTES = CLOCK_KHZ * QUANTUM_MS, /* one byte per sample */
	PT_PCMU = 0,
	JB_NODE = 1, /* any node number of the application's own */
};

struct receiver {
	struct evik_kvrtp *endp;    /* ours: RTP in, through its jitter buffer */
	struct evik_kvrtp *far_end; /* stands in for the sender */
	struct quantum_tick tick;
	unsigned int ticks_left;
	unsigned int played; /* quanta that had a packet */
	unsigned int silent; /* quanta without one */
};

static void on_tick(void *data)
{
	struct receiver *rx = data;
	uint8_t quantum[QUANTUM_BYTES];
	struct msgb *in;

	/* The far end's quantum for this tick: µ-law silence will do. */
	memset(quantum, 0xff, sizeof(quantum));
	evik_kvrtp_tx_quantum(rx->far_end, quantum, sizeof(quantum), PT_PCMU, false, true, false);

	/* Exactly one poll per quantum: each call is one quantum of playout. */
	in = evik_kvrtp_kvjit_rx_poll(rx->endp);
	if (in != NULL) {
		unsigned int len = 0;
		const uint8_t *payload = evik_rtp_get_payload(in, &len);
		/* Decode and play len bytes of payload here. */
		(void)payload;
		rx->played++;
		msgb_free(in); /* what the poll returns is ours */
	} else {
		/* Nothing for this quantum (starting, lost or late): play silence. */
		rx->silent++;
	}

	if (--rx->ticks_left > 0) {
		quantum_tick_again(&rx->tick);
	}
}

/* Applies the configuration commands of path to cfg. 0, or -1 after saying
 * which line was refused and why. */
static int load_config(void *ctx, struct evik_kvjit_config *cfg, const char *path)
{
	FILE *f = fopen(path, "r");
	char *text = talloc_strdup(ctx, "");
	char line[1100];
	struct vty *vty;
	unsigned int failed = 0;
	int rc;

	if (f == NULL) {
		perror(path);
		return -1;
	}
	while (text != NULL && fgets(line, sizeof(line), f) != NULL)
		text = talloc_strdup_append(text, line);
	fclose(f);
	if (text == NULL)
		return -1;

	evik_kvjit_vty_init(JB_NODE);
	vty = vty_create_buffer(ctx, VTY_FILE);
	if (vty == NULL)
		return -1;
	vty_set_node(vty, JB_NODE, cfg); /* the commands change this record */
	rc = vty_execute_config(vty, text, &failed);
	if (rc != CMD_SUCCESS)
		fprintf(stderr, "%s:%u: %s", path, failed, vty_buffer(vty));
	vty_free(vty);
	talloc_free(text);
	return rc == CMD_SUCCESS ? 0 : -1;
}

/* Binds endp to a port of the kernel's choice on loopback and returns that
 * address in *bound. */
static int bind_loopback(struct evik_kvrtp *endp, struct evik_sockaddr *bound)
{
	struct evik_sockaddr any;

	if (evik_sockaddr_from_str(&any, "127.0.0.1:0") < 0 ||
	    evik_kvrtp_bind_local(endp, &any, false) < 0)
		return -1;
	return evik_sock_get_local(evik_kvrtp_get_rtp_fd(endp), bound);
}

int main(int argc, char **argv)
{
	void *ctx = talloc_named_const(NULL, 0, "receiver");
	struct evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	const unsigned int seconds = argc > 1 ? (unsigned int)atoi(argv[1]) : 5;
	struct receiver rx = {0};
	struct evik_sockaddr ours, theirs;
	const struct evik_kvjit_stats *st;
	int ok;

	if (cfg == NULL || seconds == 0 || (argc > 2 && load_config(ctx, cfg, argv[2]) < 0)) {
		fprintf(stderr, "usage: receiver [SECONDS [JITTER_BUFFER_CONFIG]]\n");
		talloc_free(ctx);
		return 1;
	}

	/* Given a settings record, the endpoint makes its own jitter buffer from
	 * a copy of it; the record stays ours. */
	rx.endp = evik_kvrtp_create(ctx, CLOCK_KHZ, QUANTUM_MS, true, cfg);
	rx.far_end = evik_kvrtp_create(ctx, CLOCK_KHZ, QUANTUM_MS, true, NULL);
	if (rx.endp == NULL || rx.far_end == NULL || bind_loopback(rx.endp, &ours) < 0 ||
	    bind_loopback(rx.far_end, &theirs) < 0) {
		fprintf(stderr, "receiver: cannot set up the endpoints\n");
		talloc_free(ctx);
		return 1;
	}
	/* Only datagrams from the remote address are accepted. */
	evik_kvrtp_set_remote(rx.endp, &theirs);
	evik_kvrtp_set_remote(rx.far_end, &ours);
	evik_kvrtp_kvjit_rx_ctrl(rx.endp, true); /* feed received RTP to the jitter buffer */

	rx.ticks_left = seconds * 1000 / QUANTUM_MS;
	/* Ticks at absolute times (quantum_tick.h): the pace holds however long
	 * the call goes on. */
	quantum_tick_start(&rx.tick, QUANTUM_MS, on_tick, &rx);

	/* The application's loop: each pass reads what arrived and runs the
	 * timers that are due. */
	while (evik_timer_pending(&rx.tick.timer))
		evik_select_main(0);

	st = evik_kvjit_get_stats(evik_kvrtp_get_kvjit(rx.endp));
	printf("played %u of %u quanta, %u silent; %u packets received, %u late, %u lost or "
	       "late while playing\n",
	       rx.played, rx.played + rx.silent, rx.silent, st->rx_packets, st->too_old,
	       st->output_gaps);
	ok = rx.played > 0;

	evik_kvrtp_destroy(rx.far_end);
	evik_kvrtp_destroy(rx.endp); /* with its jitter buffer and what it still queues */
	evik_kvjit_config_free(cfg);
	talloc_free(ctx);
	return ok ? 0 : 1;
}
