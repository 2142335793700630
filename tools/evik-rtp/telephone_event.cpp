/* Telephone events. A digit's packets share its timestamp; updates carry the
 * duration so far and the last ones the end bit. The receiver keys on the
 * timestamp: a new one starts a digit (closing one whose end was lost), the
 * first end packet closes it, and its copies are passed over. */
#include "telephone_event.hpp"

#include <array>

namespace evik::rtptool {
namespace {

constexpr std::string_view dtmf_digits = "0123456789*#ABCD";

} // namespace

std::optional<uint8_t> dtmf_event_of(char digit)
{
	if (digit >= 'a' && digit <= 'd')
		digit = char(digit - 'a' + 'A');
	const size_t at = dtmf_digits.find(digit);
	return at == std::string_view::npos ? std::nullopt : std::optional(uint8_t(at));
}

char dtmf_digit_of(uint8_t event)
{
	return event < dtmf_digits.size() ? dtmf_digits[event] : '?';
}

std::string check_dtmf_digits(std::string_view digits)
{
	if (digits.empty())
		return "option '--dtmf' wants digits 0-9, *, #, A-D";
	for (char c : digits)
		if (!dtmf_event_of(c))
			return "option '--dtmf' takes 0-9, *, #, A-D, not '" +
			       std::string(1, c >= ' ' && c < 127 ? c : '?') + "'";
	return {};
}

std::optional<event_payload> parse_event(std::span<const uint8_t> p)
{
	if (p.size() < 4)
		return std::nullopt;
	event_payload e;
	e.event = p[0];
	e.end = (p[1] & 0x80) != 0;
	e.volume = p[1] & 0x3f;
	e.duration = uint16_t(p[2] << 8 | p[3]);
	return e;
}

void write_event(const event_payload &e, std::span<uint8_t, 4> out)
{
	out[0] = e.event;
	out[1] = uint8_t((e.end ? 0x80 : 0) | (e.volume & 0x3f));
	out[2] = uint8_t(e.duration >> 8);
	out[3] = uint8_t(e.duration);
}

dtmf_digit dtmf_receiver::close()
{
	open_ = false;
	const dtmf_digit d{dtmf_digit_of(event_), start_s_, double(duration_) / clock_khz_};
	heard_.push_back(d);
	return d;
}

std::optional<dtmf_digit> dtmf_receiver::take(uint32_t ts, const event_payload &e, double now_s)
{
	packets_++;
	std::optional<dtmf_digit> ended;
	if (!any_ || ts != current_ts_) {
		if (open_)
			ended = close();
		any_ = true;
		open_ = true;
		current_ts_ = ts;
		event_ = e.event;
		duration_ = 0;
		start_s_ = now_s;
	}
	if (!open_)
		return ended; /* a copy of the end, or a late update of an ended event */
	if (e.duration > duration_)
		duration_ = e.duration;
	if (e.end)
		return close();
	return ended;
}

std::optional<dtmf_digit> dtmf_receiver::finish()
{
	if (!open_)
		return std::nullopt;
	return close();
}

dtmf_sender::dtmf_sender(std::string digits, uint64_t start_quantum, unsigned int ptime_ms,
			 unsigned int clock_khz)
    : digits_(std::move(digits)), start_(start_quantum),
      updates_((dtmf_digit_ms + ptime_ms - 1) / ptime_ms),
      slot_(updates_ + dtmf_end_copies - 1 + (dtmf_pause_ms + ptime_ms - 1) / ptime_ms),
      quantum_ts_(ptime_ms * clock_khz)
{}

std::optional<dtmf_step> dtmf_sender::at(uint64_t q) const
{
	if (q < start_)
		return std::nullopt;
	const uint64_t digit = (q - start_) / slot_;
	const unsigned int step = unsigned((q - start_) % slot_);
	if (digit >= digits_.size() || step >= updates_ + dtmf_end_copies - 1)
		return std::nullopt;
	dtmf_step s{};
	s.first = step == 0;
	s.payload.event = *dtmf_event_of(digits_[digit]);
	s.payload.volume = dtmf_volume;
	s.payload.end = step + 1 >= updates_;
	const unsigned int n = s.payload.end ? updates_ : step + 1;
	s.payload.duration = uint16_t(n * quantum_ts_);
	return s;
}

bool dtmf_sender::done(uint64_t q) const
{
	return q >= start_ + digits_.size() * slot_;
}

} // namespace evik::rtptool
