/* A program built against the installed tree alone: both libraries link
 * through their pkg-config files and work together. */
#define _POSIX_C_SOURCE 200809L

#include <evikworks/core/list.h>
#include <evikworks/core/msgb.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/kvrtp.h>
#include <evikworks/version.h>

#include <stdio.h>
#include <string.h>
#include <talloc.h>

int main(void)
{
	void *root = talloc_named_const(NULL, 1, "Root context");
	struct msgb *msg = msgb_alloc_c(root, 64, "installed");
	struct evik_kvrtp *endp = evik_kvrtp_create(root, 8, 20, false, NULL);
	int ok = msg != NULL && endp != NULL && evik_amr_bytes(2) == 15 &&
		 evik_kvrtp_get_rtp_fd(endp) == -1 &&
		 strcmp(evik_version(), EVIK_VERSION_STRING) == 0;

	if (msg != NULL) {
		LLIST_HEAD(queue);
		struct msgb *pos, *next;
		unsigned int walked = 0;

		memcpy(msgb_put(msg, 4), "evik", 4);
		msgb_enqueue(&queue, msg);
		llist_for_each_entry (pos, &queue, list)
			walked += msgb_length(pos);
		llist_for_each_entry_safe (pos, next, &queue, list)
			llist_del(&pos->list);
		ok = ok && walked == 4 && llist_empty(&queue);
	}
	evik_kvrtp_destroy(endp);
	msgb_free(msg);
	talloc_free(root);
	printf("installed tree %s, version %s\n", ok ? "works" : "is broken", evik_version());
	return ok ? 0 : 1;
}
