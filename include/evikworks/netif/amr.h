/* AMR speech frames (3GPP TS 26.101): the size in bytes of one frame of each
 * frame type, as carried octet-aligned (RFC 4867). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of one frame of AMR frame type amr_ft: 12, 13, 15, 17, 19, 20, 26 and
 * 31 for the speech modes 0 (4.75 kbit/s) to 7 (12.2 kbit/s), 5 for the
 * comfort-noise frame (type 8), and 0 for every type that carries no AMR
 * frame (9 to 15) and for any value outside the four-bit frame type. */
EVIK_EXPORT size_t evik_amr_bytes(uint8_t amr_ft);

#ifdef __cplusplus
}
#endif
