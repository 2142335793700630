/* Marks a declaration as part of a library's exported surface. The libraries
 * are built with hidden visibility, so anything without this mark stays
 * inside its shared object. */
#pragma once

#if defined(EVIK_BUILDING)
#define EVIK_EXPORT __attribute__((visibility("default")))
#else
#define EVIK_EXPORT
#endif
