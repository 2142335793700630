/* What one RTP quantum costs through a pair of endpoints on loopback
 * (transmit, kernel, read callback, jitter buffer, poll), beside the floor of
 * the same datagrams through plain sockets (sendto, one epoll_wait per
 * wake-up, recvfrom), for one pair and for thousands of pairs side by side in
 * rounds; and what the event loop costs per ready socket with many endpoints
 * registered.
 *
 * The clocks are simulated, so a pass of the event loop never blocks; each
 * quantum moves them by 20 ms so that the jitter buffer flows as in a call. */
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <talloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "support/sim_clock.hpp"

namespace {

constexpr size_t quantum_bytes = 160;

evik_sockaddr loopback(uint16_t port = 0)
{
	evik_sockaddr a{};
	a.u.sin.sin_family = AF_INET;
	a.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.u.sin.sin_port = htons(port);
	return a;
}

evik_sockaddr rtp_addr_of(const evik_kvrtp *endp)
{
	evik_sockaddr a{};
	evik_sock_get_local(evik_kvrtp_get_rtp_fd(endp), &a);
	return a;
}

evik_kvrtp *bound_endpoint(void *ctx, const evik_kvjit_config *cfg, bool with_rtcp)
{
	evik_kvrtp *e = evik_kvrtp_create(ctx, 8, 20, false, cfg);
	const evik_sockaddr local = loopback();
	int rc = -EADDRINUSE;
	for (int attempt = 0; e != nullptr && attempt < 20 && rc == -EADDRINUSE; attempt++)
		rc = evik_kvrtp_bind_local(e, &local, with_rtcp);
	if (rc != 0) {
		evik_kvrtp_destroy(e);
		return nullptr;
	}
	return e;
}

double thread_cpu_seconds()
{
	timespec ts{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

/* One quantum a -> b per iteration: evik_kvrtp_tx_quantum, the kernel, one or
 * more loop passes until b has read it into its jitter buffer, one poll of
 * that jitter buffer and the free of what it returns. */
void BM_EndpointPairQuantum(benchmark::State &state)
{
	evik_test::sim_clock clock;
	void *ctx = talloc_named_const(nullptr, 0, "bench");
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(ctx);
	evik_kvrtp *a = bound_endpoint(ctx, nullptr, false);
	evik_kvrtp *b = bound_endpoint(ctx, cfg, false);
	if (a == nullptr || b == nullptr) {
		state.SkipWithError("cannot bind the endpoints");
		talloc_free(ctx);
		return;
	}
	const evik_sockaddr a_addr = rtp_addr_of(a), b_addr = rtp_addr_of(b);
	evik_kvrtp_set_remote(a, &b_addr);
	evik_kvrtp_set_remote(b, &a_addr);
	evik_kvrtp_kvjit_rx_ctrl(b, true);

	std::array<uint8_t, quantum_bytes> payload{};
	const evik_kvrtp_stats *rx = evik_kvrtp_get_stats(b);
	uint64_t played = 0, passes = 0;
	for (auto _ : state) {
		const uint32_t before = rx->rx_rtp_pkt;
		if (evik_kvrtp_tx_quantum(a, payload.data(), quantum_bytes, 8, false, true,
					  false) != 0) {
			state.SkipWithError("send failed");
			break;
		}
		while (rx->rx_rtp_pkt == before) {
			evik_select_main(0);
			passes++;
		}
		if (msgb *m = evik_kvrtp_kvjit_rx_poll(b)) {
			played++;
			msgb_free(m);
		}
		clock.advance_ms(20);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["played"] = double(played) / double(state.iterations());
	state.counters["passes"] = double(passes) / double(state.iterations());

	evik_kvrtp_destroy(a);
	evik_kvrtp_destroy(b);
	talloc_free(ctx);
}
BENCHMARK(BM_EndpointPairQuantum);

/* One receive call for one datagram, as a plain program makes it: recvfrom
 * into a 172-byte buffer; 1 when a datagram came. */
class datagram_reader {
public:
	int read(int fd)
	{
		socklen_t from_len = sizeof(from_);
		const ssize_t n = recvfrom(fd, in_.data(), in_.size(), MSG_DONTWAIT,
					   reinterpret_cast<sockaddr *>(&from_), &from_len);
		benchmark::DoNotOptimize(in_);
		return n >= 0 ? 1 : -1;
	}

private:
	std::array<uint8_t, 172> in_{};
	sockaddr_storage from_{};
};

/* The floor for the same traffic: a 172-byte datagram sent with sendto,
 * one epoll_wait reporting the receiving socket ready, and one recvfrom.
 * With "watch_sender", the sending socket is in the epoll set too, as an
 * endpoint's socket both sends and receives. */
void BM_RawSocketFloor(benchmark::State &state)
{
	const bool watch_sender = state.range(0) != 0;
	const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
	const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
	evik_sockaddr rx_addr = loopback();
	bind(rx, &rx_addr.u.sa, sizeof(rx_addr.u.sin));
	socklen_t len = sizeof(rx_addr.u.sin);
	getsockname(rx, &rx_addr.u.sa, &len);
	const int ep = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ev{};
	ev.events = EPOLLIN;
	ev.data.fd = rx;
	epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev);
	if (watch_sender) {
		ev.data.fd = tx;
		epoll_ctl(ep, EPOLL_CTL_ADD, tx, &ev);
	}

	std::array<uint8_t, 12 + quantum_bytes> out{0x80, 8};
	datagram_reader reader;
	for (auto _ : state) {
		if (sendto(tx, out.data(), out.size(), 0, &rx_addr.u.sa, sizeof(rx_addr.u.sin)) <
		    0) {
			state.SkipWithError("sendto failed");
			break;
		}
		epoll_event got{};
		while (epoll_wait(ep, &got, 1, 0) != 1) {
		}
		if (reader.read(rx) != 1) {
			state.SkipWithError("the datagram was not read");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
	close(ep);
	close(tx);
	close(rx);
}
BENCHMARK(BM_RawSocketFloor)->ArgName("watch_sender")->Arg(0)->Arg(1);

/* Descriptors this process may open, raised to the hard limit. */
size_t open_files_limit()
{
	rlimit lim{};
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);
	return size_t(lim.rlim_cur);
}

/* The plain floor of n pairs: n receiving sockets and up to n sending ones
 * (fewer share the sending when descriptors run short), all in one epoll set,
 * as an endpoint's sockets both send and receive. A tick sends one datagram
 * to every receiver, then waits and reads each ready socket with one
 * recvfrom. */
class socket_floor {
public:
	socket_floor(size_t n, size_t senders) : ep_(epoll_create1(EPOLL_CLOEXEC))
	{
		for (size_t i = 0; i < n + senders; i++) {
			const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
			evik_sockaddr a = loopback();
			socklen_t len = sizeof(a.u.sin);
			if (fd < 0 || bind(fd, &a.u.sa, len) != 0 ||
			    getsockname(fd, &a.u.sa, &len) != 0)
				return;
			epoll_event ev{};
			ev.events = EPOLLIN;
			ev.data.fd = fd;
			epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
			(i < n ? rx_ : tx_).push_back(fd);
			if (i < n)
				rx_addr_.push_back(a);
		}
	}
	~socket_floor()
	{
		for (int fd : rx_)
			close(fd);
		for (int fd : tx_)
			close(fd);
		close(ep_);
	}
	socket_floor(const socket_floor &) = delete;
	socket_floor &operator=(const socket_floor &) = delete;

	bool ok() const { return !tx_.empty() && rx_.size() == rx_addr_.size() && !rx_.empty(); }

	/* One tick; false when a datagram went missing. */
	bool tick()
	{
		for (size_t i = 0; i < rx_.size(); i++) {
			const evik_sockaddr &to = rx_addr_[i];
			if (sendto(tx_[i % tx_.size()], out_.data(), out_.size(), 0, &to.u.sa,
				   sizeof(to.u.sin)) < 0)
				return false;
		}
		size_t got = 0;
		for (int spins = 0; got < rx_.size(); spins++) {
			const int n = epoll_wait(ep_, events_.data(), int(events_.size()), 0);
			if (n <= 0 && spins > 1000)
				return false;
			for (int i = 0; i < n; i++)
				got += size_t(
					std::max(reader_.read(events_[size_t(i)].data.fd), 0));
		}
		return true;
	}

private:
	int ep_;
	std::vector<int> rx_, tx_;
	std::vector<evik_sockaddr> rx_addr_;
	std::array<uint8_t, 12 + quantum_bytes> out_{0x80, 8};
	datagram_reader reader_;
	std::array<epoll_event, 1024> events_{};
};

/* n endpoint pairs, a sending to b, each b with a jitter buffer. A tick sends
 * one quantum from every a, runs loop passes until every b has read its
 * datagram, and polls every b once, as an application's quantum timer does. */
class endpoint_pairs {
public:
	explicit endpoint_pairs(size_t n) : ctx_(talloc_named_const(nullptr, 0, "bench"))
	{
		cfg_ = evik_kvjit_config_alloc(ctx_);
		for (size_t i = 0; i < n; i++) {
			evik_kvrtp *a = bound_endpoint(ctx_, nullptr, false);
			evik_kvrtp *b = bound_endpoint(ctx_, cfg_, false);
			if (a == nullptr || b == nullptr)
				return;
			const evik_sockaddr a_addr = rtp_addr_of(a), b_addr = rtp_addr_of(b);
			evik_kvrtp_set_remote(a, &b_addr);
			evik_kvrtp_set_remote(b, &a_addr);
			evik_kvrtp_kvjit_rx_ctrl(b, true);
			a_.push_back(a);
			b_.push_back(b);
		}
	}
	~endpoint_pairs()
	{
		for (evik_kvrtp *e : a_)
			evik_kvrtp_destroy(e);
		for (evik_kvrtp *e : b_)
			evik_kvrtp_destroy(e);
		talloc_free(ctx_);
	}
	endpoint_pairs(const endpoint_pairs &) = delete;
	endpoint_pairs &operator=(const endpoint_pairs &) = delete;

	bool ok(size_t n) const { return b_.size() == n; }

	/* One tick; false when a datagram went missing. Each pass dispatches
	 * every b that became readable once, so the passes' work counts the
	 * datagrams read. */
	bool tick()
	{
		for (evik_kvrtp *a : a_)
			if (evik_kvrtp_tx_quantum(a, payload_.data(), quantum_bytes, 8, false, true,
						  false) != 0)
				return false;
		size_t got = 0;
		for (int spins = 0; got < b_.size(); spins++) {
			const int n = evik_select_main(0);
			if (n <= 0 && spins > 1000)
				return false;
			passes_++;
			got += size_t(std::max(n, 0));
		}
		for (evik_kvrtp *b : b_)
			if (msgb *m = evik_kvrtp_kvjit_rx_poll(b)) {
				played_++;
				msgb_free(m);
			}
		ticks_++;
		return true;
	}
	/* Every b counted every datagram sent to it. */
	bool all_received() const
	{
		for (evik_kvrtp *b : b_)
			if (evik_kvrtp_get_stats(b)->rx_rtp_pkt != ticks_)
				return false;
		return true;
	}
	double passes_per_tick() const { return double(passes_) / double(ticks_); }
	double played_share() const { return double(played_) / double(ticks_ * b_.size()); }

private:
	void *ctx_;
	evik_kvjit_config *cfg_ = nullptr;
	std::vector<evik_kvrtp *> a_, b_;
	std::array<uint8_t, quantum_bytes> payload_{};
	uint64_t passes_ = 0, played_ = 0;
	uint32_t ticks_ = 0;
};

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t m = v.size() / 2;
	return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

/* The endpoint beside its floor at a scale of n pairs, in one process: each
 * iteration is a round of the same number of ticks through both, in turns
 * (the order swapped every round), timed in thread CPU time. The reported
 * time is the endpoint's per packet; the counters give both per packet
 * (medians, ns) and the ratio's median, minimum and maximum over the rounds. */
void BM_PairsAgainstFloor(benchmark::State &state)
{
	const auto n = size_t(state.range(0));
	const size_t limit = open_files_limit();
	const size_t spare = limit > 3 * n + 64 ? limit - 3 * n - 64 : 0;
	if (spare == 0) {
		state.SkipWithError("descriptor limit too low");
		return;
	}
	evik_test::sim_clock clock;
	endpoint_pairs pairs(n);
	socket_floor floor(n, std::min(n, spare));
	if (!pairs.ok(n) || !floor.ok()) {
		state.SkipWithError("cannot open every socket");
		return;
	}
	const size_t ticks = std::max<size_t>(4, 5000 / n);
	const double packets = double(ticks * n);
	/* Warm both up: buffers, jitter buffers flowing, caches. */
	for (int i = 0; i < 8; i++) {
		if (!pairs.tick() || !floor.tick()) {
			state.SkipWithError("a datagram went missing");
			return;
		}
		clock.advance_ms(20);
	}

	std::vector<double> floor_ns, endpoint_ns, ratio;
	bool ok = true;
	for (auto _ : state) {
		double spent[2] = {0, 0};
		for (int turn = 0; turn < 2 && ok; turn++) {
			const bool endpoint = (turn + floor_ns.size()) % 2 == 0;
			const double start = thread_cpu_seconds();
			for (size_t t = 0; t < ticks && ok; t++) {
				ok = endpoint ? pairs.tick() : floor.tick();
				if (endpoint)
					clock.advance_ms(20);
			}
			spent[endpoint] = thread_cpu_seconds() - start;
		}
		if (!ok)
			break;
		floor_ns.push_back(spent[0] / packets * 1e9);
		endpoint_ns.push_back(spent[1] / packets * 1e9);
		ratio.push_back(spent[1] / spent[0]);
		state.SetIterationTime(spent[1] / packets);
	}
	if (!ok || !pairs.all_received()) {
		state.SkipWithError("a datagram went missing");
		return;
	}
	state.counters["floor_ns"] = median(floor_ns);
	state.counters["endpoint_ns"] = median(endpoint_ns);
	state.counters["ratio"] = median(ratio);
	state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
	state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
	state.counters["passes_per_tick"] = pairs.passes_per_tick();
	state.counters["played"] = pairs.played_share();
}
BENCHMARK(BM_PairsAgainstFloor)
	->ArgName("pairs")
	->Arg(1)
	->Arg(1000)
	->Arg(5000)
	->Iterations(31)
	->UseManualTime();

/* Loops on several threads at once: each thread runs 1,000 endpoint pairs of
 * its own in its own loop on its own simulated clock, one quantum per pair per
 * 20 ms tick. An iteration is one round of ticks on every thread together,
 * timed by the wall clock from the moment all are ready; the counters give
 * the packets per second of all threads and the CPU time per packet. */
void BM_ThreadsOfPairs(benchmark::State &state)
{
	const auto threads = size_t(state.range(0));
	constexpr size_t pairs_per_thread = 1000;
	constexpr size_t ticks = 40;
	if (open_files_limit() < threads * 2 * pairs_per_thread + 64) {
		state.SkipWithError("descriptor limit too low");
		return;
	}
	std::atomic<size_t> ready{0}, lost{0};
	std::atomic<bool> stop{false};
	std::atomic<size_t> rounds_done{0};
	std::atomic<int64_t> cpu_ns{0};
	std::atomic<size_t> round{0};
	std::vector<std::thread> workers;
	for (size_t t = 0; t < threads; t++) {
		workers.emplace_back([&] {
			evik_test::sim_clock clock;
			endpoint_pairs pairs(pairs_per_thread);
			bool ok = pairs.ok(pairs_per_thread);
			for (int i = 0; i < 8 && ok; i++, clock.advance_ms(20))
				ok = pairs.tick();
			size_t seen = 0;
			ready++;
			while (ok && !stop) {
				if (round.load() == seen) {
					std::this_thread::yield();
					continue;
				}
				seen++;
				const double start = thread_cpu_seconds();
				for (size_t i = 0; i < ticks && ok; i++, clock.advance_ms(20))
					ok = pairs.tick();
				cpu_ns += int64_t((thread_cpu_seconds() - start) * 1e9);
				rounds_done++;
			}
			if (!ok || !pairs.all_received())
				lost++;
		});
	}
	while (ready < threads)
		std::this_thread::yield();
	size_t done_before = 0;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		round++;
		while (rounds_done < done_before + threads && lost == 0)
			std::this_thread::yield();
		done_before += threads;
		state.SetIterationTime(
			std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
				.count());
		if (lost != 0)
			break;
	}
	stop = true;
	for (std::thread &w : workers)
		w.join();
	if (lost != 0) {
		state.SkipWithError("a thread lost a datagram or could not open its sockets");
		return;
	}
	const double packets = double(state.iterations() * threads * pairs_per_thread * ticks);
	state.SetItemsProcessed(int64_t(packets));
	state.counters["cpu_ns_per_pkt"] = double(cpu_ns.load()) / packets;
	state.counters["threads"] = double(threads);
}
BENCHMARK(BM_ThreadsOfPairs)
	->ArgName("threads")
	->Arg(1)
	->Arg(2)
	->Arg(4)
	->Arg(8)
	->Iterations(5)
	->UseManualTime();

/* N endpoints registered; each iteration one datagram reaches every one of
 * them, and the loop passes that read them all are timed (thread CPU time),
 * so the figure is the loop's dispatch, the read and the endpoint's
 * acceptance per ready socket. */
void BM_LoopPerReadySocket(benchmark::State &state)
{
	const auto n = size_t(state.range(0));
	rlimit lim{};
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);
	/* RTP and RTCP for each endpoint when the descriptor limit allows it. */
	const bool with_rtcp = lim.rlim_cur >= 2 * n + 64;
	if (!with_rtcp && lim.rlim_cur < n + 64) {
		state.SkipWithError("descriptor limit too low");
		return;
	}

	evik_test::sim_clock clock;
	void *ctx = talloc_named_const(nullptr, 0, "bench");
	const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
	evik_sockaddr tx_addr = loopback();
	bind(tx, &tx_addr.u.sa, sizeof(tx_addr.u.sin));
	socklen_t len = sizeof(tx_addr.u.sin);
	getsockname(tx, &tx_addr.u.sa, &len);

	std::vector<evik_kvrtp *> endps;
	std::vector<evik_sockaddr> addrs;
	for (size_t i = 0; i < n; i++) {
		evik_kvrtp *e = bound_endpoint(ctx, nullptr, with_rtcp);
		if (e == nullptr)
			break;
		evik_kvrtp_set_remote(e, &tx_addr);
		endps.push_back(e);
		addrs.push_back(rtp_addr_of(e));
	}
	if (endps.size() != n) {
		state.SkipWithError("cannot bind every endpoint");
	} else {
		std::array<uint8_t, 12 + quantum_bytes> out{0x80, 8};
		uint64_t delivered = 0;
		for (auto _ : state) {
			for (const evik_sockaddr &to : addrs)
				while (sendto(tx, out.data(), out.size(), 0, &to.u.sa,
					      sizeof(to.u.sin)) < 0) {
				}
			/* The datagrams are all queued: loopback delivers within sendto. */
			const double start = thread_cpu_seconds();
			while (evik_select_main(0) > 0) {
			}
			state.SetIterationTime(thread_cpu_seconds() - start);
			size_t pending = 0;
			for (int pass = 0; pass < 100; pass++) {
				pending = 0;
				for (evik_kvrtp *e : endps)
					pending += evik_kvrtp_get_stats(e)->rx_rtp_pkt ==
						   delivered / n;
				if (pending == 0)
					break;
				evik_select_main(0);
			}
			if (pending != 0) {
				state.SkipWithError("a datagram was not delivered");
				break;
			}
			delivered += n;
		}
		state.SetItemsProcessed(int64_t(delivered));
		state.counters["sockets"] = double(n);
		state.counters["rtcp"] = with_rtcp ? 1 : 0;
		state.counters["per_socket"] =
			benchmark::Counter(double(delivered), benchmark::Counter::kIsRate |
								      benchmark::Counter::kInvert);
	}
	for (evik_kvrtp *e : endps)
		evik_kvrtp_destroy(e);
	close(tx);
	talloc_free(ctx);
}
BENCHMARK(BM_LoopPerReadySocket)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
