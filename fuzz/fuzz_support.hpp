/* What the fuzz targets share: the input read as a stream of small records
 * (through the byte reader, which yields zeros once the input is used up),
 * message buffers made from input bytes, and a talloc root whose blocks are
 * counted, so that a message buffer lost under a live parent is found too. */
#pragma once

#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>

#include <talloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/byte_reader.hpp"

/* The entry point of every target: the fuzzer calls it, and so does the
 * replay driver of the test suites. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace evik_fuzz {

/* A run of input bytes: one length byte, then up to that many bytes (fewer
 * where the input ends). */
inline std::span<const uint8_t> blob(evik::byte_reader &rd, size_t max_len = 255)
{
	const size_t want = std::min<size_t>(rd.u8(), max_len);
	return rd.bytes(std::min(want, rd.left()));
}

/* A message buffer under ctx holding exactly bytes, in a buffer of at least
 * size bytes (the I/O layer's receive size, say). */
inline msgb *msgb_of(void *ctx, std::span<const uint8_t> bytes, size_t size = 0)
{
	const size_t room = std::max<size_t>({bytes.size(), size, 1});
	msgb *msg = msgb_alloc_c(ctx, uint16_t(room), "fuzz input");
	EVIK_ASSERT(msg != nullptr);
	if (!bytes.empty())
		memcpy(msgb_put(msg, unsigned(bytes.size())), bytes.data(), bytes.size());
	return msg;
}

/* One talloc context per input, which is also the parent of the buffers
 * that msgb_alloc() hands out. At the end it must hold nothing but itself
 * and that context: the destructor stops the run when a block outlived the
 * input. */
class counted_root {
public:
	explicit counted_root(const char *name) : ctx_(talloc_named_const(nullptr, 0, name))
	{
		EVIK_ASSERT(msgb_talloc_ctx_init(ctx_, 0) != nullptr);
	}
	~counted_root()
	{
		if (blocks() != 0)
			talloc_report_full(ctx_, stderr);
		EVIK_ASSERT(blocks() == 0);
		talloc_free(ctx_);
	}
	counted_root(const counted_root &) = delete;
	counted_root &operator=(const counted_root &) = delete;

	operator void *() const { return ctx_; }
	/* Blocks under the root, neither it nor the message buffer context counted. */
	size_t blocks() const { return talloc_total_blocks(ctx_) - 2; }

private:
	void *ctx_;
};

} // namespace evik_fuzz
