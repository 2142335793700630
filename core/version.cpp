/* The library's own version, fixed when it was built. */
#include <evikworks/version.h>

const char *evik_version(void)
{
	return EVIK_VERSION_STRING;
}
