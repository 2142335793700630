/* Asking for an object's cache lines ahead of use. */
#pragma once

#include <cstddef>
#include <utility>

namespace evik {

/* Every cache line of *p, for writing: state that thousands of endpoints
 * take turns on is seldom still in cache, and its lines asked for together
 * arrive in the time of one miss rather than one after another. */
template <typename T> inline void prefetch_object(const T *p)
{
	constexpr size_t line = 64;
	/* The object need not start on a line: it may touch one more. */
	constexpr size_t lines = (sizeof(T) + line - 1) / line + 1;
	const auto *bytes = reinterpret_cast<const char *>(p);
	[&]<size_t... i>(std::index_sequence<i...>)
	{
		(__builtin_prefetch(bytes + (i * line < sizeof(T) ? i * line : sizeof(T) - 1), 1),
		 ...);
	}
	(std::make_index_sequence<lines>{});
}

} // namespace evik
