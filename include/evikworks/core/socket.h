/* UDP socket helpers for IPv4 and IPv6: open and bind, socket options and
 * address comparison. */
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket address of either family; the family is read from u.sa. */
struct evik_sockaddr {
	union {
		struct sockaddr sa;
		struct sockaddr_in sin;
		struct sockaddr_in6 sin6;
		struct sockaddr_storage sas;
	} u;
};

#define EVIK_SOCK_F_CONNECT (1 << 0)  /* connect to the remote address */
#define EVIK_SOCK_F_BIND (1 << 1)     /* bind to the local address */
#define EVIK_SOCK_F_NONBLOCK (1 << 2) /* non-blocking descriptor */

/* Opens a socket of type and proto (family from the local address, else the
 * remote one), binds it to local and/or connects it to remote as flags ask.
 * The descriptor is close-on-exec; an address in use fails with -EADDRINUSE
 * (no SO_REUSEADDR); an IPv6 socket is IPv6-only. Returns the descriptor or a
 * negative errno (-EINVAL for a bad flag or a missing address, -EAFNOSUPPORT
 * for a family other than IPv4 and IPv6); nothing is left open on failure. */
EVIK_EXPORT int evik_sock_init_osa(int type, int proto, const struct evik_sockaddr *local,
				   const struct evik_sockaddr *remote, unsigned int flags);
/* Sets the DSCP (0..63) as the IPv4 TOS or IPv6 traffic class, keeping the
 * ECN bits. 0 or a negative errno; a DSCP above 63 gives -EINVAL. */
EVIK_EXPORT int evik_sock_set_dscp(int fd, uint8_t dscp);
/* SO_PRIORITY. 0 or a negative errno. */
EVIK_EXPORT int evik_sock_set_priority(int fd, int prio);
/* 0 when family, address and port agree (an IPv6 scope id is not compared);
 * otherwise negative or positive, an ordering by family, address, port. */
EVIK_EXPORT int evik_sockaddr_cmp(const struct evik_sockaddr *a, const struct evik_sockaddr *b);
/* The local address of a socket into out. 0 or a negative errno. */
EVIK_EXPORT int evik_sock_get_local(int fd, struct evik_sockaddr *out);
/* Port in host order; 0 for an unknown family. */
EVIK_EXPORT uint16_t evik_sockaddr_port(const struct evik_sockaddr *addr);
/* Renders "a.b.c.d:port" or "[v6]:port" into buf (snprintf's contract). */
EVIK_EXPORT int evik_sockaddr_to_str(char *buf, unsigned int size,
				     const struct evik_sockaddr *addr);
/* Parses "a.b.c.d:port" or "[v6]:port", numbers only (no name lookup), with a
 * port of 0..65535. 0, or -EINVAL with out untouched. */
EVIK_EXPORT int evik_sockaddr_from_str(struct evik_sockaddr *out, const char *text);

#ifdef __cplusplus
}
#endif
