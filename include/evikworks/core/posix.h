/* The POSIX level of the public headers that use struct timespec and
 * clockid_t. A C program compiled in a strict standard mode (-std=c11 and the
 * like) defines _POSIX_C_SOURCE 200809L before its first system header; the
 * GNU modes and C++ have it already. */
#pragma once

#include <time.h>

#if !defined(__cplusplus) && (!defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 199309L)
#error "evikworks headers need POSIX: define _POSIX_C_SOURCE 200809L before any system header"
#endif
