/* Big-endian readers and writers over byte spans, for wire formats. A read or
 * write past the end does nothing, yields zero and marks the object failed
 * once and for all; the caller checks ok() after the last field instead of
 * testing every access. Never allocates. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace evik {

class byte_reader {
public:
	explicit constexpr byte_reader(std::span<const uint8_t> bytes) noexcept : rest_(bytes) {}

	[[nodiscard]] constexpr bool ok() const noexcept { return ok_; }
	[[nodiscard]] constexpr size_t left() const noexcept { return rest_.size(); }
	[[nodiscard]] constexpr std::span<const uint8_t> rest() const noexcept { return rest_; }

	constexpr uint8_t u8() noexcept { return take(1) ? last_[0] : 0; }
	constexpr uint16_t be16() noexcept
	{
		if (!take(2))
			return 0;
		return uint16_t(last_[0] << 8 | last_[1]);
	}
	constexpr uint32_t be32() noexcept
	{
		if (!take(4))
			return 0;
		return uint32_t(last_[0]) << 24 | uint32_t(last_[1]) << 16 |
		       uint32_t(last_[2]) << 8 | uint32_t(last_[3]);
	}
	constexpr void skip(size_t n) noexcept { take(n); }
	/* The next n bytes, or an empty span (and failure) when fewer are left. */
	constexpr std::span<const uint8_t> bytes(size_t n) noexcept
	{
		return take(n) ? last_ : std::span<const uint8_t>{};
	}

private:
	constexpr bool take(size_t n) noexcept
	{
		if (!ok_ || rest_.size() < n) {
			ok_ = false;
			rest_ = {};
			return false;
		}
		last_ = rest_.first(n);
		rest_ = rest_.subspan(n);
		return true;
	}

	std::span<const uint8_t> rest_;
	std::span<const uint8_t> last_;
	bool ok_ = true;
};

class byte_writer {
public:
	explicit constexpr byte_writer(std::span<uint8_t> area) noexcept : rest_(area) {}

	[[nodiscard]] constexpr bool ok() const noexcept { return ok_; }
	[[nodiscard]] constexpr size_t left() const noexcept { return rest_.size(); }

	constexpr void u8(uint8_t v) noexcept
	{
		if (take(1))
			last_[0] = v;
	}
	constexpr void be16(uint16_t v) noexcept
	{
		if (!take(2))
			return;
		last_[0] = uint8_t(v >> 8);
		last_[1] = uint8_t(v);
	}
	constexpr void be32(uint32_t v) noexcept
	{
		if (!take(4))
			return;
		last_[0] = uint8_t(v >> 24);
		last_[1] = uint8_t(v >> 16);
		last_[2] = uint8_t(v >> 8);
		last_[3] = uint8_t(v);
	}
	constexpr void bytes(std::span<const uint8_t> src) noexcept
	{
		if (!take(src.size()))
			return;
		for (size_t i = 0; i < src.size(); i++)
			last_[i] = src[i];
	}
	constexpr void zeros(size_t n) noexcept
	{
		if (!take(n))
			return;
		for (size_t i = 0; i < n; i++)
			last_[i] = 0;
	}

private:
	constexpr bool take(size_t n) noexcept
	{
		if (!ok_ || rest_.size() < n) {
			ok_ = false;
			rest_ = {};
			return false;
		}
		last_ = rest_.first(n);
		rest_ = rest_.subspan(n);
		return true;
	}

	std::span<uint8_t> rest_;
	std::span<uint8_t> last_;
	bool ok_ = true;
};

} // namespace evik
