/* What the I/O objects ask of the socket helpers beyond the public interface. */
#pragma once

#include <evikworks/core/socket.h>

#include <sys/socket.h>

namespace evik_core {

/* Length of the address form for bind(), connect() and sendto(); 0 for a
 * family other than IPv4 and IPv6. */
socklen_t sockaddr_len(const struct evik_sockaddr *addr);

} // namespace evik_core
