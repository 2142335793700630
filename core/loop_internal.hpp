/* What the I/O objects ask of the event loop beyond the public interface. */
#pragma once

#include <cstdint>

namespace evik_core {

/* The number of the calling thread's loop pass now dispatching (passes count
 * from 1), or 0 outside dispatch: an object that sees consecutive numbers was
 * ready in two passes in a row. */
uint64_t loop_pass();

} // namespace evik_core
