/* Every public header compiles as C11 on its own terms. */
#define _POSIX_C_SOURCE 200809L

#include <evikworks/core/cast.h>
#include <evikworks/core/clock.h>
#include <evikworks/core/export.h>
#include <evikworks/core/iofd.h>
#include <evikworks/core/list.h>
#include <evikworks/core/log.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/posix.h>
#include <evikworks/core/socket.h>
#include <evikworks/core/timer.h>
#include <evikworks/core/vty.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>
#include <evikworks/netif/rtp.h>
#include <evikworks/version.h>

int main(void)
{
	return 0;
}
