/* Fixed-delay jitter buffer for RTP streams that carry one fixed quantum of
 * media per packet. The input takes packets whenever they arrive; the output
 * gives back one quantum, or nothing, per tick of the caller's timer. A new
 * stream fills a second sub-buffer and takes over once it is ready. Also
 * here: the settings record, its setters and its configuration commands. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <evikworks/core/export.h>
#include <evikworks/core/list.h>
#include <evikworks/core/posix.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msgb;
struct vty;

/* Settings of a jitter buffer. Change it through the setters (or the
 * configuration commands), which keep bd_start >= 1, bd_hiwat >= bd_start,
 * thinning_int >= 2 and max_future_sec >= 1; an instance relies on that, and
 * evik_kvjit_create and evik_kvjit_set_config refuse a record that breaks it. */
struct evik_kvjit_config {
	uint16_t bd_start;        /* fill to start flow [quanta], default 2 */
	uint16_t bd_hiwat;        /* thin while deeper than this [quanta], default 4 */
	uint16_t thinning_int;    /* drop one in this many [quanta], default 17 */
	uint16_t max_future_sec;  /* farther ahead is a new stream [s], default 10;
				     so is as far behind a starting buffer's head */
	uint16_t start_min_delta; /* least arrival gap to start flow [ms], 0 = off */
	uint16_t start_max_delta; /* larger gap restarts a starting buffer [ms], 0 = off */
	uint16_t underrun_ext;    /* omitted quanta bridged after running dry, 0 = off */
	bool handover_on_marker;  /* a marked packet begins a new stream */
};

/* A new record with the defaults, under the talloc context ctx ("struct
 * evik_kvjit_config"); null when allocation fails. */
EVIK_EXPORT struct evik_kvjit_config *evik_kvjit_config_alloc(void *ctx);
/* Releases the record; null is accepted. */
EVIK_EXPORT void evik_kvjit_config_free(struct evik_kvjit_config *cfg);

/* The setters return 0, or -EINVAL and leave the record unchanged. */
/* -EINVAL when bd_start is 0 or bd_hiwat < bd_start; both are stored together. */
EVIK_EXPORT int evik_kvjit_config_set_buffer_depth(struct evik_kvjit_config *cfg, uint16_t bd_start,
						   uint16_t bd_hiwat);
/* -EINVAL below 2. */
EVIK_EXPORT int evik_kvjit_config_set_thinning_int(struct evik_kvjit_config *cfg,
						   uint16_t thinning_int);
/* -EINVAL for 0. */
EVIK_EXPORT int evik_kvjit_config_set_max_future_sec(struct evik_kvjit_config *cfg,
						     uint16_t max_future_sec);
/* Any value; 0 switches the test off. */
EVIK_EXPORT int evik_kvjit_config_set_start_min_delta(struct evik_kvjit_config *cfg,
						      uint16_t start_min_delta);
/* Any value; 0 switches the limit off. */
EVIK_EXPORT int evik_kvjit_config_set_start_max_delta(struct evik_kvjit_config *cfg,
						      uint16_t start_max_delta);
/* Any value; 0 switches the extension off. */
EVIK_EXPORT int evik_kvjit_config_set_underrun_ext(struct evik_kvjit_config *cfg,
						   uint16_t underrun_ext);
EVIK_EXPORT int evik_kvjit_config_set_handover_on_marker(struct evik_kvjit_config *cfg,
							 bool handover_on_marker);

/* Installs the jitter buffer's configuration commands on node. The node's
 * object (the vty's index) must be a struct evik_kvjit_config while they run. */
EVIK_EXPORT void evik_kvjit_vty_init(int node);
/* Writes cfg to vty as the commands that rebuild it from a fresh record, each
 * line starting with prefix (null for none) and a blank. Returns 0. */
EVIK_EXPORT int evik_kvjit_config_write(struct vty *vty, const struct evik_kvjit_config *cfg,
					const char *prefix);

/* Where an instance stands. Kept in the instance record; the values are fixed. */
enum evik_kvjit_state {
	KVJIT_STATE_EMPTY = 0,        /* nothing queued, nothing played */
	KVJIT_STATE_STARTING = 1,     /* the write sub-buffer fills up to bd_start */
	KVJIT_STATE_FLOWING = 2,      /* one quantum per tick from the read sub-buffer */
	KVJIT_STATE_UNDERRUN_EXT = 3, /* ran dry; playout point advances, flow held open */
	KVJIT_STATE_HANDOVER = 4,     /* new stream starting while the old one plays out */
};

/* One of the two queues of an instance. Slot of a queued packet: (its
 * timestamp - head_ts) / ts_quantum, taken modulo 2^32. */
struct kvjit_subbuf {
	uint32_t ssrc;           /* stream held, host order */
	uint32_t head_ts;        /* timestamp of slot 0, host order */
	struct llist_head queue; /* message buffers in slot order; cb[0] = timestamp */
	uint32_t depth;          /* slots up to and including the last packet's [quanta] */
	uint32_t delta_ms;       /* arrival gap of the last packet judged here [ms] */
	uint16_t drop_int_count; /* ticks before thinning may drop again */
};

/* Twenty counters of an instance; never cleared, they wrap modulo 2^32. */
struct evik_kvjit_stats {
	uint32_t rx_packets;       /* valid RTP packets given to evik_kvjit_input */
	uint32_t output_pkt;       /* quanta pulled whose packet was present */
	uint32_t handover_in;      /* new streams begun while flowing */
	uint32_t handover_out;     /* handovers completed */
	uint32_t marker_resets;    /* marked packets taken as a new stream */
	uint32_t too_old;          /* packets behind the playout point while flowing */
	uint32_t underruns;        /* starting phases begun after a flow ended */
	uint32_t ho_underruns;     /* old streams run dry before the new one was ready */
	uint32_t output_gaps;      /* quanta pulled whose packet was absent */
	uint32_t thinning_drops;   /* quanta dropped by thinning */
	uint32_t bad_packets;      /* inputs without a valid RTP header */
	uint32_t duplicate_ts;     /* packets whose timestamp was already queued */
	uint32_t ssrc_changes;     /* changes of the SSRC followed by the analytics */
	uint32_t seq_skips;        /* sequence number advanced by more than one */
	uint32_t seq_backwards;    /* sequence number went backwards */
	uint32_t seq_repeats;      /* sequence number repeated */
	uint32_t intentional_gaps; /* seq +1, timestamp by whole quanta other than one */
	uint32_t ts_resets;        /* seq +1, timestamp not ahead by whole quanta */
	uint32_t jitter_max;       /* largest transit-time difference [RTP ts units] */
	uint32_t ext_starts;       /* underrun extensions begun */
};

/* Inputs for an RTCP reception report about the stream being followed.
 * As in RFC 3550 A.1, a sequence number 3000 or more ahead of the highest,
 * or 100 or more behind it, is taken for a sender that restarted its
 * numbering once the next packet follows it in sequence: the numbering
 * restarts there (base_seq, max_seq_ext) and nothing between is counted as
 * lost; a lone stray packet that far off changes nothing here. */
struct evik_kvjit_rr_info {
	uint32_t ssrc;         /* stream followed, host order */
	uint32_t rx_packets;   /* since this SSRC was first seen, repeats and
				  noted packets included, strays left out */
	uint32_t base_seq;     /* first sequence number (since the numbering
				  restarted), zero-extended */
	uint32_t max_seq_ext;  /* wrap count << 16 | highest sequence number seen */
	uint32_t expected_pkt; /* max_seq_ext - base_seq + 1, plus what was
				  expected before the numbering restarted */
	uint32_t jitter_accum; /* interarrival jitter x 16 [RTP ts units] */
};

/* Where every message handed to evik_kvjit_input went: each ends in exactly
 * one place, so at every moment received equals the sum of the other eight
 * (all wrap modulo 2^32, and the identity holds modulo 2^32). Counted from
 * create on, never cleared. A packet only noted with evik_kvjit_note_rx is
 * counted nowhere here: it never was the buffer's. */
struct evik_kvjit_accounting {
	uint32_t received;   /* messages handed to evik_kvjit_input */
	uint32_t played;     /* returned by evik_kvjit_output */
	uint32_t bad;        /* freed: no valid RTP header (bad_packets) */
	uint32_t too_old;    /* freed: behind the playout point (too_old), or behind
				the head of a starting sub-buffer (counted nowhere else) */
	uint32_t duplicates; /* freed: the timestamp was already queued (duplicate_ts) */
	uint32_t thinned;    /* freed: present in a quantum that thinning dropped */
	uint32_t trimmed;    /* freed: oldest of a starting sub-buffer above bd_start */
	uint32_t flushed;    /* freed with a sub-buffer emptied for a new stream or
				at the end of a handover, or by reset or destroy */
	uint32_t queued;     /* held in the instance now */
};

/* A jitter buffer. Applications read it only through the functions below;
 * the layout is public so that it can be inspected and embedded in traces.
 * Writing it breaks the instance: a state outside the five stops the process
 * with "Assert failed 0 kvjit:<line>". Every function but destroy needs a live
 * instance, never null; input and output run on one thread. */
struct evik_kvjit {
	struct evik_kvjit_config config; /* settings in force, a copy */
	uint32_t ts_quantum;             /* RTP ts units per quantum */
	uint16_t quanta_per_sec;
	uint16_t ts_units_per_ms; /* the clock rate [kHz] */
	uint32_t ts_units_per_sec;
	uint32_t ns_per_ts_unit; /* nanoseconds per RTP ts unit */
	enum evik_kvjit_state state;
	struct kvjit_subbuf sb[2];
	uint8_t read_sb;              /* sub-buffer the output plays from */
	uint8_t write_sb;             /* sub-buffer the input files into */
	uint16_t underrun_countdown;  /* ticks left in the underrun extension */
	uint32_t last_ts;             /* of the last valid packet, host order */
	uint16_t last_seq;            /* of the last valid packet, host order */
	bool got_first_packet;        /* since create or the last reset */
	struct timespec last_arrival; /* monotonic clock, last valid packet */
	uint32_t last_arrival_delta;  /* arrival gap before it [RTP ts units] */
	struct evik_kvjit_rr_info rr_info;
	struct evik_kvjit_stats stats;
	struct evik_kvjit_accounting accounting;
	uint32_t bad_seq;         /* the sequence number that confirms a jump; > 65535: none */
	uint32_t expected_before; /* packets expected before the numbering restarted */
};

/* A new empty instance for an RTP clock of clock_khz kHz and quanta of
 * quantum_ms ms, with a copy of cfg, under the talloc context ctx ("struct
 * evik_kvjit"). Null when allocation fails, unless clock_khz >= 1 and
 * 1 <= quantum_ms <= 1000, and when cfg is null or breaks the settings'
 * invariants (bd_start >= 1, bd_hiwat >= bd_start, thinning_int >= 2,
 * max_future_sec >= 1), as a record written field by field can. */
EVIK_EXPORT struct evik_kvjit *evik_kvjit_create(void *ctx, uint16_t clock_khz, uint16_t quantum_ms,
						 const struct evik_kvjit_config *cfg);
/* Frees the packets still queued, then the instance. Accepts null. */
EVIK_EXPORT void evik_kvjit_destroy(struct evik_kvjit *jb);
/* Frees the packets queued and goes back to empty; the counters stay and the
 * next packet starts the analytics afresh. */
EVIK_EXPORT void evik_kvjit_reset(struct evik_kvjit *jb);
/* Takes a copy of cfg from the next call on and returns 0. -EINVAL, with the
 * settings in force kept, for a null cfg or one that breaks the settings'
 * invariants (as for evik_kvjit_create). */
EVIK_EXPORT int evik_kvjit_set_config(struct evik_kvjit *jb, const struct evik_kvjit_config *cfg);
/* Live views into the instance, valid until it is destroyed. */
EVIK_EXPORT const struct evik_kvjit_stats *evik_kvjit_get_stats(const struct evik_kvjit *jb);
EVIK_EXPORT const struct evik_kvjit_rr_info *evik_kvjit_get_rr_info(const struct evik_kvjit *jb);
EVIK_EXPORT const struct evik_kvjit_accounting *
evik_kvjit_get_accounting(const struct evik_kvjit *jb);
/* True once a valid packet came since create or the last reset. */
EVIK_EXPORT bool evik_kvjit_rr_info_valid(const struct evik_kvjit *jb);
/* Where the instance stands now. */
EVIK_EXPORT enum evik_kvjit_state evik_kvjit_get_state(const struct evik_kvjit *jb);
/* Always takes msg: it is queued or freed before this returns. Reads the
 * monotonic clock once for a valid RTP packet. */
EVIK_EXPORT void evik_kvjit_input(struct evik_kvjit *jb, struct msgb *msg);
/* Notes a packet of the received stream that the caller keeps out of the
 * buffer (a telephone event, say) in the reception record, so that its
 * sequence number is not counted as lost: it counts in rr_info as received
 * and moves the highest sequence number, with the same restart and SSRC
 * rules as a packet handed to evik_kvjit_input (another SSRC starts the
 * record afresh and counts in ssrc_changes). It gives no jitter sample and
 * moves no other counter, and it is no message of evik_kvjit_accounting
 * (nor of stats.rx_packets), which balance what evik_kvjit_input was
 * given. Does not take msg. Reads the monotonic clock only when the packet
 * starts the record. 0, or -EINVAL (nothing noted) without a valid RTP
 * header. */
EVIK_EXPORT int evik_kvjit_note_rx(struct evik_kvjit *jb, const struct msgb *msg);
/* The packet for this tick, owned by the caller from now on (cb[0] holds its
 * timestamp, host order), or null. Reads no clock. */
EVIK_EXPORT struct msgb *evik_kvjit_output(struct evik_kvjit *jb);

#ifdef __cplusplus
}
#endif
