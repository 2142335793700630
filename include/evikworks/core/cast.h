/* Casts for the public headers' inline functions and macros: the C++ named
 * cast where a C++ program includes them, so that it builds clean under
 * -Wold-style-cast, and the plain C cast everywhere else. */
#pragma once

#ifdef __cplusplus
#define EVIK_STATIC_CAST(type, expr) static_cast<type>(expr)
#define EVIK_REINTERPRET_CAST(type, expr) reinterpret_cast<type>(expr)
#define EVIK_CONST_CAST(type, expr) const_cast<type>(expr)
#else
#define EVIK_STATIC_CAST(type, expr) ((type)(expr))
#define EVIK_REINTERPRET_CAST(type, expr) ((type)(expr))
#define EVIK_CONST_CAST(type, expr) ((type)(expr))
#endif
