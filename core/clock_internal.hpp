/* What the event loop asks of the clocks beyond the public interface. */
#pragma once

namespace evik_core {

/* True while CLOCK_MONOTONIC serves its override value: simulated time moves
 * only when the program moves it, so the loop must never wait for it. */
bool monotonic_overridden();

} // namespace evik_core
