/* What the network does to the demo's RTP on its way from A to B: each
 * datagram is lost, or leaves after a base delay plus a random share of the
 * jitter, sometimes held back long enough to arrive behind its successor, and
 * sometimes sent twice. The decisions come from a seeded generator in the
 * order the datagrams arrive, so a seed gives the same call every time. */
#pragma once

#include <array>
#include <cstdint>

#include "prng.hpp"

namespace evik::rtptool {

struct impairment_settings {
	double loss_pct = 2.0;        /* datagrams lost [%] */
	double dup_pct = 1.0;         /* datagrams delivered twice [%] */
	double reorder_pct = 2.0;     /* datagrams held back behind their successor [%] */
	unsigned int delay_ms = 20;   /* delay every datagram has */
	unsigned int jitter_ms = 10;  /* plus up to this much more, uniformly */
	unsigned int reorder_ms = 25; /* extra hold of a reordered datagram */
};

/* Everything the stage did, for the report. */
struct impairment_counts {
	uint32_t received = 0;   /* datagrams that reached the stage */
	uint32_t dropped = 0;    /* of those, lost */
	uint32_t duplicated = 0; /* extra copies sent */
	uint32_t reordered = 0;  /* held back behind their successor */
	uint32_t forwarded = 0;  /* copies sent on, duplicates included */
	uint32_t max_delay_us = 0;
};

/* The fate of one datagram: how many copies leave, and after what delays. */
struct impairment_fate {
	unsigned int copies = 0;
	std::array<uint32_t, 2> delay_us{};
};

class impairment_model {
public:
	impairment_model(const impairment_settings &settings, uint64_t seed)
	    : settings_(settings), rng_(seed)
	{}

	/* Decides what becomes of the next datagram, and counts it. */
	impairment_fate judge();
	/* A copy that judge() scheduled has been sent on. */
	void note_forwarded() { counts_.forwarded++; }

	const impairment_counts &counts() const { return counts_; }
	const impairment_settings &settings() const { return settings_; }

private:
	uint32_t delay_us();

	impairment_settings settings_;
	prng rng_;
	impairment_counts counts_;
};

} // namespace evik::rtptool
