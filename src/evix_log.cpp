/* The Evix transforms' log category. Unlike the rest of the library, which
 * counts what goes wrong and never logs, the transforms report refused
 * packets and failed allocations as log lines through the application's
 * logging set-up: their scenario programs print those lines as part of the
 * trace they are checked by. The category is registered when the library is
 * loaded, so that a program can set its filters before the first transform
 * exists, and given up when it is unloaded. */
#include <evikworks/core/log.h>
#include <evikworks/netif/evix.h>

namespace {

constexpr struct log_info_cat evix_cats[] = {
	{"DLEVIX", nullptr, "Evix multiplexing transforms", LOGL_NOTICE, 1},
};

__attribute__((constructor)) void register_evix_log()
{
	/* Only another library holding the number could refuse it; the
	 * transforms' lines then go out under that library's category. */
	evik_log_register_lib_cats(DLEVIX, evix_cats, 1);
}

__attribute__((destructor)) void unregister_evix_log()
{
	evik_log_unregister_lib_cats(evix_cats, 1);
}

} // namespace
