/* The fatal end of the process. An assertion names its source the way the
 * build maps __FILE__ (the path below the source folder) with the extension
 * dropped, so "kvjit.cpp" reports as "kvjit". */
#include <evikworks/core/panic.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Longest source name printed in full; a longer one is cut, never overrun. */
constexpr size_t max_source_name = 256;

/* Copies file into out without its extension: the part after the last dot of
 * the last path component. A dot in a folder name is not an extension. */
void strip_extension(const char *file, char (&out)[max_source_name])
{
	size_t len = strlen(file);
	const char *slash = strrchr(file, '/');
	const char *dot = strrchr(file, '.');
	if (dot != nullptr && (slash == nullptr || dot > slash) && dot != file &&
	    (slash == nullptr || dot != slash + 1))
		len = size_t(dot - file);
	if (len >= sizeof(out))
		len = sizeof(out) - 1;
	memcpy(out, file, len);
	out[len] = '\0';
}

} // namespace

void evik_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fflush(stderr);
	abort();
}

void evik_assert_failed(const char *expr, const char *file, int line)
{
	char name[max_source_name];
	strip_extension(file != nullptr ? file : "", name);
	evik_panic("Assert failed %s %s:%d\n", expr, name, line);
}
