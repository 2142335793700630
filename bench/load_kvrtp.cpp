/* A load test in real time: pairs of endpoints on loopback, split over
 * threads that each run their own event loop, send one 20 ms quantum per pair
 * per tick (50 packets a second) and play what their jitter buffers give.
 * Every second a line says what was sent, received and played, how many came
 * too late to play and how much CPU the process used; at the end a summary,
 * and the exit status says whether anything was lost.
 *
 *   load_kvrtp [PAIRS [THREADS [SECONDS]]]      (defaults 200 1 5) */
#include <evikworks/core/clock.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <sys/resource.h>
#include <time.h>

#include <talloc.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr long quantum_ns = 20000000;
constexpr size_t quantum_bytes = 160;

/* The figures of all threads, moved by each thread once per tick. */
struct totals {
	std::atomic<uint64_t> sent{0}, received{0}, played{0}, late{0};
	std::atomic<unsigned> ready{0}, failed{0};
	std::atomic<bool> stop{false};
};

evik_sockaddr local_of(const evik_kvrtp *endp)
{
	evik_sockaddr a{};
	evik_sock_get_local(evik_kvrtp_get_rtp_fd(endp), &a);
	return a;
}

/* One thread's share of the pairs, its timer and what it has counted. */
struct worker {
	totals *all;
	void *ctx;
	std::vector<evik_kvrtp *> a, b;
	evik_timer tick;
	timespec next;
	uint64_t received = 0, late = 0;

	bool open(size_t pairs, const evik_kvjit_config *cfg)
	{
		evik_sockaddr any{};
		evik_sockaddr_from_str(&any, "127.0.0.1:0");
		for (size_t i = 0; i < pairs; i++) {
			evik_kvrtp *ea = evik_kvrtp_create(ctx, 8, 20, true, nullptr);
			evik_kvrtp *eb = evik_kvrtp_create(ctx, 8, 20, true, cfg);
			if (ea == nullptr || eb == nullptr ||
			    evik_kvrtp_bind_local(ea, &any, false) < 0 ||
			    evik_kvrtp_bind_local(eb, &any, false) < 0)
				return false;
			const evik_sockaddr aa = local_of(ea), ba = local_of(eb);
			evik_kvrtp_set_remote(ea, &ba);
			evik_kvrtp_set_remote(eb, &aa);
			evik_kvrtp_kvjit_rx_ctrl(eb, true);
			a.push_back(ea);
			b.push_back(eb);
		}
		return true;
	}

	/* The quantum timer: plays one quantum per receiver, sends one per
	 * sender, and re-arms at the next multiple of 20 ms, so it does not
	 * drift. */
	static void on_tick(void *data)
	{
		auto *w = static_cast<worker *>(data);
		const std::array<uint8_t, quantum_bytes> payload{};
		uint64_t played = 0, received = 0, late = 0;
		for (evik_kvrtp *e : w->b) {
			if (msgb *m = evik_kvrtp_kvjit_rx_poll(e)) {
				played++;
				msgb_free(m);
			}
			received += evik_kvrtp_get_stats(e)->rx_rtp_pkt;
			late += evik_kvjit_get_stats(evik_kvrtp_get_kvjit(e))->too_old;
		}
		uint64_t sent = 0;
		if (!w->all->stop)
			for (evik_kvrtp *e : w->a)
				sent += evik_kvrtp_tx_quantum(e, payload.data(), quantum_bytes, 8,
							      false, true, false) == 0;
		w->all->sent += sent;
		w->all->played += played;
		w->all->received += received - w->received;
		w->all->late += late - w->late;
		w->received = received;
		w->late = late;
		w->next.tv_nsec += quantum_ns;
		if (w->next.tv_nsec >= 1000000000L) {
			w->next.tv_nsec -= 1000000000L;
			w->next.tv_sec++;
		}
		evik_timer_schedule_at(&w->tick, &w->next);
	}
};

void run_worker(totals &all, size_t pairs, const std::atomic<bool> &drained)
{
	worker w{&all, talloc_named_const(nullptr, 0, "load worker"), {}, {}, {}, {}};
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(w.ctx);
	if (cfg == nullptr || !w.open(pairs, cfg)) {
		all.failed++;
		all.ready++;
		talloc_free(w.ctx);
		return;
	}
	all.ready++;
	evik_timer_setup(&w.tick, worker::on_tick, &w);
	evik_clock_gettime(CLOCK_MONOTONIC, &w.next);
	evik_timer_schedule_at(&w.tick, &w.next);
	while (!drained)
		evik_select_main(0);
	evik_timer_del(&w.tick);
	for (evik_kvrtp *e : w.a)
		evik_kvrtp_destroy(e);
	for (evik_kvrtp *e : w.b)
		evik_kvrtp_destroy(e);
	talloc_free(w.ctx);
}

double cpu_seconds()
{
	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

long arg(int argc, char **argv, int i, long dflt, long most)
{
	if (argc <= i)
		return dflt;
	char *end = nullptr;
	errno = 0;
	const long v = strtol(argv[i], &end, 10);
	if (errno != 0 || *end != '\0' || v < 1 || v > most) {
		fprintf(stderr, "load_kvrtp: %s must be a number from 1 to %ld\n", argv[i], most);
		exit(2);
	}
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	const auto pairs = size_t(arg(argc, argv, 1, 200, 100000));
	const auto threads = size_t(arg(argc, argv, 2, 1, 256));
	const long seconds = arg(argc, argv, 3, 5, 86400);
	rlimit lim{};
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);

	totals all;
	std::atomic<bool> drained{false};
	std::vector<std::thread> workers;
	for (size_t t = 0; t < threads; t++)
		workers.emplace_back(run_worker, std::ref(all),
				     pairs / threads + (t < pairs % threads), std::cref(drained));
	while (all.ready < threads)
		std::this_thread::yield();
	if (all.failed != 0) {
		fprintf(stderr, "load_kvrtp: cannot open the sockets of %zu pairs\n", pairs);
		drained = true;
		for (std::thread &w : workers)
			w.join();
		return 1;
	}

	printf("%zu pairs on %zu threads, %ld s at 50 packets/s each\n", pairs, threads, seconds);
	uint64_t sent = 0, received = 0, played = 0, late = 0;
	double cpu = cpu_seconds();
	timespec at{};
	clock_gettime(CLOCK_MONOTONIC, &at);
	for (long s = 1; s <= seconds + 1; s++) {
		at.tv_sec++;
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
		if (s == seconds)
			all.stop = true; /* the last second lets what is in flight arrive */
		const uint64_t ns = all.sent, nr = all.received, np = all.played, nl = all.late;
		const double nc = cpu_seconds();
		printf("%4lds sent %8llu received %8llu played %8llu late %6llu cpu %5.1f%%\n", s,
		       static_cast<unsigned long long>(ns - sent),
		       static_cast<unsigned long long>(nr - received),
		       static_cast<unsigned long long>(np - played),
		       static_cast<unsigned long long>(nl - late), (nc - cpu) * 100.0);
		fflush(stdout);
		sent = ns, received = nr, played = np, late = nl, cpu = nc;
	}
	drained = true;
	for (std::thread &w : workers)
		w.join();
	const uint64_t lost = sent > received ? sent - received : 0;
	printf("total sent %llu received %llu played %llu late %llu lost %llu\n",
	       static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
	       static_cast<unsigned long long>(played), static_cast<unsigned long long>(late),
	       static_cast<unsigned long long>(lost));
	return lost == 0 && sent > 0 ? 0 : 1;
}
