/* Evix frames in message buffers: taking the next frame off a batch, and the
 * one-line rendering of a batch for traces. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/evix.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "evix_frame.hpp"

/* Programs cast frame bytes to the header: it must be exactly the four bytes,
 * with no alignment of its own (frames follow each other at any offset). The
 * bit positions inside bytes 0 and 3 are pinned by the unit tests. */
static_assert(sizeof(evix_hdr) == EVIX_HDR_LEN);
static_assert(alignof(evix_hdr) == 1);
static_assert(offsetof(evix_hdr, seq) == 1);
static_assert(offsetof(evix_hdr, circuit_id) == 2);
static_assert(offsetof(evix_hdr, data) == EVIX_HDR_LEN);

namespace {

/* Appends formatted text with snprintf's contract for the whole line: writes
 * what fits, keeps the buffer terminated and counts every byte the line
 * would take. */
class line_writer {
public:
	line_writer(char *buf, size_t size) : buf_(buf), size_(buf != nullptr ? size : 0)
	{
		if (size_ > 0)
			buf_[0] = '\0';
	}

	__attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		const size_t room = used_ < size_ ? size_ - used_ : 0;
		const int n = vsnprintf(room > 0 ? buf_ + used_ : nullptr, room, fmt, ap);
		va_end(ap);
		if (n > 0)
			used_ += size_t(n);
	}

	int length() const { return int(used_); }

private:
	char *buf_;
	size_t size_;
	size_t used_ = 0;
};

} // namespace

struct evix_hdr *evix_xfrm_output_pull(struct msgb *msg)
{
	if (msg == nullptr)
		return nullptr;
	const size_t len = evix::frame_length({msg->data, msgb_length(msg)});
	if (len == 0)
		return nullptr;
	auto *hdr = reinterpret_cast<evix_hdr *>(msg->data);
	msgb_pull(msg, unsigned(len));
	return hdr;
}

int evix_snprintf(char *buf, size_t size, const struct msgb *msg)
{
	line_writer out(buf, size);
	if (msg == nullptr) {
		out.add("(no batch)");
		return out.length();
	}

	std::span<const uint8_t> rest{msg->data, msgb_length(msg)};
	unsigned frames = 0;
	while (const size_t len = evix::frame_length(rest)) {
		const auto *hdr = reinterpret_cast<const evix_hdr *>(rest.data());
		out.add("%s[cid=%u seq=%u ft=%u%s n=%u cmr=%u amr_ft=%u q=%u]",
			frames > 0 ? " " : "", unsigned(hdr->circuit_id), unsigned(hdr->seq),
			unsigned(hdr->ft), hdr->rtp_m ? " M" : "", unsigned(hdr->ctr) + 1,
			unsigned(hdr->amr_cmr), unsigned(hdr->amr_ft), unsigned(hdr->amr_q));
		rest = rest.subspan(len);
		frames++;
	}
	if (frames == 0 && rest.empty())
		out.add("(empty batch)");
	else if (!rest.empty())
		out.add("%s(%zu bytes that are no whole frame)", frames > 0 ? " " : "",
			rest.size());
	return out.length();
}
