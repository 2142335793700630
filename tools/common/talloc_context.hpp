/* A talloc context of a program's own that frees everything under it when
 * it goes. */
#pragma once

#include <talloc.h>

#include <memory>

namespace evik::tools {

struct talloc_deleter {
	void operator()(void *p) const { talloc_free(p); }
};
using talloc_context = std::unique_ptr<void, talloc_deleter>;

} // namespace evik::tools
