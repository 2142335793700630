/* Built through find_package(evikworks) alone: the imported targets bring the
 * headers, both libraries and talloc, and the three versions (the package's,
 * the headers' and the running library's) agree. */
#define _POSIX_C_SOURCE 200809L

#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvrtp.h>
#include <evikworks/version.h>

#include <stdio.h>
#include <string.h>
#include <talloc.h>

int main(void)
{
	void *root = talloc_named_const(NULL, 1, "consumer");
	struct evik_kvrtp *endp = evik_kvrtp_create(root, 8, 20, false, NULL);
	struct msgb *msg = msgb_alloc_c(root, 64, "consumer");
	char built[32];
	int ok;

	snprintf(built, sizeof(built), "%d.%d.%d", EVIK_VERSION_MAJOR, EVIK_VERSION_MINOR,
		 EVIK_VERSION_PATCH);
	ok = endp != NULL && msg != NULL && strcmp(built, EVIK_VERSION_STRING) == 0 &&
	     strcmp(evik_version(), EVIK_VERSION_STRING) == 0 &&
	     strcmp(PACKAGE_VERSION_STRING, EVIK_VERSION_STRING) == 0;
	msgb_free(msg);
	evik_kvrtp_destroy(endp);
	talloc_free(root);
	printf("package %s, headers %s, library %s\n", PACKAGE_VERSION_STRING, EVIK_VERSION_STRING,
	       evik_version());
	return ok ? 0 : 1;
}
