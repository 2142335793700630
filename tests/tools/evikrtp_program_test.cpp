/* The real evik-rtp program, run as a user runs it: the demo gives the same
 * report for the same seed and its numbers agree with each other, two `run`
 * processes hear each other over loopback, and every mistake a user can
 * make ends in one clear message and a non-zero exit. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <regex>
#include <thread>
#include <utility>

#include "tests/support/loopback.hpp"
#include "tests/tools/evikrtp_support.hpp"
#include "tools/common/wav.hpp"

namespace {

using evik_test::program;
using evik_test::program_result;
using evikrtp_test::flat_json;
using evikrtp_test::goertzel;
using evikrtp_test::run_program;
using evikrtp_test::scratch_dir;

std::string first_line(const std::string &text)
{
	return text.substr(0, text.find('\n'));
}

/* A UDP socket on 127.0.0.1 at port, or -1. */
int bound_at(uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

/* Waits, a bounded while, until the file at path holds at least size bytes;
 * gives up early once given_up() says the writer is gone. */
bool wait_for_size(const std::string &path, off_t size, const std::function<bool()> &given_up = {})
{
	struct stat st {};
	for (int i = 0; i < 1000; i++) {
		if (stat(path.c_str(), &st) == 0 && st.st_size >= size)
			return true;
		if (given_up && given_up())
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST(EvikRtpDemo, SameSeedSameReportAndRecording)
{
	scratch_dir dir;
	const std::string wav = dir.file("call.wav");
	const std::vector<std::string> args{"demo",   "--json", "--duration", "10",
					    "--seed", "5",      "--wav",      wav};
	const program_result first = run_program(args);
	ASSERT_EQ(0, first.status) << first.err;
	const std::string first_wav = evik_test::slurp(wav);
	const program_result second = run_program(args);
	ASSERT_EQ(0, second.status) << second.err;
	EXPECT_EQ(first.out, second.out);
	EXPECT_TRUE(first_wav == evik_test::slurp(wav)) << "the recordings differ";

	std::vector<std::string> other = args;
	other[5] = "6";
	EXPECT_NE(first.out, run_program(other).out) << "the seed changes nothing";
}

struct demo_case {
	const char *what;
	std::vector<std::string> args;
	double tone_hz;
	bool restart;
	bool clean;        /* no impairment at all */
	int ptime_ms = 20; /* the packet interval given with --ptime */
};

const demo_case demo_cases[] = {
	{"defaults", {}, 440, true, false},
	{"heavy weather",
	 {"--seed", "11", "--loss", "15", "--dup", "8", "--reorder", "10", "--jitter", "40"},
	 440,
	 true,
	 false},
	{"clean line, A-law, no restart",
	 {"--loss", "0", "--dup", "0", "--reorder", "0", "--jitter", "0", "--codec", "pcma",
	  "--tone", "1000", "--restart-at", "0"},
	 1000,
	 false,
	 true},
	{"clean line with a restart",
	 {"--loss", "0", "--dup", "0", "--reorder", "0", "--jitter", "0", "--restart-at", "3.3"},
	 440,
	 true,
	 true},
	{"jitter far beyond the buffer's depth",
	 {"--seed", "4", "--jitter", "100"},
	 440,
	 true,
	 false},
	{"deep buffer with an underrun extension",
	 {"--seed", "3", "--loss", "8", "--tone", "700", "--config", "@deep.cfg"},
	 700,
	 true,
	 false},
	{"40 ms packets", {"--seed", "8", "--ptime", "40"}, 440, true, false, 40},
	{"10 ms packets on a clean line",
	 {"--ptime", "10", "--loss", "0", "--dup", "0", "--reorder", "0", "--jitter", "0"},
	 440,
	 true,
	 true,
	 10},
};

/* Reads the recording B made and says whether the tone dominates it. */
void expect_tone(const std::string &wav, double hz, long long quanta, int ptime_ms)
{
	const std::vector<int16_t> s = evik::tools::read_audio_file(wav);
	EXPECT_EQ(quanta * ptime_ms * 8, (long long)s.size());
	EXPECT_GT(goertzel(s, hz, 8000), 20 * goertzel(s, hz * 1.5, 8000));
}

TEST(EvikRtpDemo, NumbersAgreeWithEachOther)
{
	scratch_dir dir;
	const std::string deep = dir.write("deep.cfg", "buffer-depth 4 8\nunderrun-extension 3\n");
	for (const demo_case &c : demo_cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args{"demo", "--json", "--duration",
					      "12",   "--wav",  dir.file("b.wav")};
		for (const std::string &a : c.args)
			args.push_back(a == "@deep.cfg" ? deep : a);
		const program_result r = run_program(args);
		ASSERT_EQ(0, r.status) << r.err;
		const flat_json j(r.out);

		const long long sent = j.num("sender_a.endpoint.tx_rtp_pkt");
		EXPECT_EQ(12 * 1000 / c.ptime_ms, sent);
		EXPECT_EQ(c.ptime_ms, j.num("settings.quantum_ms"));
		EXPECT_EQ(sent, j.num("impairment.received"));
		EXPECT_EQ(0, j.num("impairment.undelivered"));
		EXPECT_EQ(0, j.num("sender_a.endpoint.tx_errors"));

		/* Everything the stage sent on reached B's endpoint and buffer. */
		const long long forwarded = j.num("impairment.forwarded");
		EXPECT_EQ(sent - j.num("impairment.dropped") + j.num("impairment.duplicated"),
			  forwarded);
		EXPECT_EQ(forwarded, j.num("receiver_b.endpoint.rx_rtp_pkt"));
		EXPECT_EQ(forwarded, j.num("receiver_b.jitter_buffer.rx_packets"));
		EXPECT_EQ(forwarded, j.num("receiver_b.reception.rx_packets"));
		/* ... and each of those packets ended in one place. */
		EXPECT_EQ(forwarded, j.num("receiver_b.accounting.received"));
		long long placed = 0;
		for (const char *place : {"played", "bad", "too_old", "duplicates", "thinned",
					  "trimmed", "flushed", "queued"})
			placed += j.num(std::string("receiver_b.accounting.") + place);
		EXPECT_EQ(forwarded, placed);
		EXPECT_EQ("true", j.at("receiver_b.accounting.balanced"));

		/* B's loss is expected minus received: the impairment's drops less
		 * its duplicates, less what B never expected (lost at the edges). */
		const long long b_lost = j.num("receiver_b.reception.lost_cumulative");
		EXPECT_EQ(j.num("receiver_b.reception.expected_pkt") -
				  j.num("receiver_b.reception.rx_packets"),
			  b_lost);
		EXPECT_EQ(j.num("impairment.dropped") - j.num("impairment.duplicated") -
				  (sent - j.num("receiver_b.reception.expected_pkt")),
			  b_lost);
		/* A learned the same from B's last report. */
		EXPECT_EQ("true", j.at("sender_a.peer_reports.got_rr"));
		EXPECT_EQ(b_lost, j.num("sender_a.peer_reports.lost_cumulative"));
		EXPECT_EQ(j.num("receiver_b.reception.jitter_ts"),
			  j.num("sender_a.peer_reports.jitter_ts"));
		EXPECT_EQ("true", j.at("loss_and_jitter.loss_agrees"));
		/* The loss as a share of what B expected, to the hundredth of a per cent. */
		const double expected = double(j.num("receiver_b.reception.expected_pkt"));
		EXPECT_NEAR(b_lost * 100.0 / expected,
			    std::stod(j.at("receiver_b.reception.lost_pct")), 0.005);
		EXPECT_EQ(j.at("receiver_b.reception.lost_pct"),
			  j.at("loss_and_jitter.lost_pct_measured_by_b"));

		/* Every tick is played, a gap or empty; what played came out of
		 * the buffer (thinning also pulls packets it then drops). */
		const long long quanta = j.num("receiver_b.playout.quanta");
		EXPECT_EQ(quanta, j.num("receiver_b.playout.played") +
					  j.num("receiver_b.playout.gaps") +
					  j.num("receiver_b.playout.empty"));
		EXPECT_LE(j.num("receiver_b.playout.played"),
			  j.num("receiver_b.jitter_buffer.output_pkt"));
		EXPECT_GE(quanta, sent);
		/* B stops once nothing is left to play: a last packet that
		 * arrives after the buffer ran dry starts no stream, and waiting
		 * for it to fill would only add silence. */
		EXPECT_LT(quanta, sent + 25);

		/* A's restart is the only new stream B sees: its timestamp
		 * leaves the old grid. */
		EXPECT_EQ(c.restart ? 1 : 0, j.num("receiver_b.jitter_buffer.handover_in"));
		if (c.clean) {
			/* Nothing lost, and the packet after the restart follows its
			 * predecessor in sequence: a timestamp reset. */
			EXPECT_EQ(0, b_lost);
			EXPECT_EQ(0, j.num("receiver_b.playout.gaps"));
			EXPECT_EQ(c.restart ? 1 : 0, j.num("receiver_b.jitter_buffer.ts_resets"));
			if (!c.restart) {
				EXPECT_EQ(sent, j.num("receiver_b.playout.played"));
			}
		}
		expect_tone(dir.file("b.wav"), c.tone_hz, quanta, c.ptime_ms);
	}
}

TEST(EvikRtpDemo, RunsWithNoArgumentsAsMakeRunDoes)
{
	scratch_dir dir;
	program p(EVIKRTP_BINARY, {"demo"}, dir.file(""));
	const program_result r = p.wait();
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ(0u, r.out.find("evik-rtp demo: 30 s of tone 440 Hz")) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("loss_agrees                 true")) << r.out;
	/* B records from its first tick to its last: the whole call and its tail. */
	EXPECT_GE(evik::tools::read_audio_file(dir.file("demo.wav")).size(), 30u * 50 * 160);
}

/* A pseudo-terminal to be a program's standard error: the program sees a
 * terminal there, and the test reads what it shows. */
class terminal {
public:
	terminal()
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY);
		if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
			slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
		if (slave_ < 0)
			ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
	}
	~terminal()
	{
		close_slave();
		if (master_ >= 0)
			close(master_);
	}
	terminal(const terminal &) = delete;
	terminal &operator=(const terminal &) = delete;

	int slave() const { return slave_; }

	/* Reads what the program shows until text appears or about
	 * timeout_ms pass without it; whether it appeared. */
	bool wait_for(const std::string &text, int timeout_ms)
	{
		for (int waited = 0; shown_.find(text) == std::string::npos; waited += 10) {
			pollfd p{master_, POLLIN, 0};
			if (waited >= timeout_ms)
				return false;
			if (poll(&p, 1, 10) > 0 && !read_some())
				return false;
		}
		return true;
	}

	/* Once the program has ended: everything it showed. */
	const std::string &all()
	{
		close_slave();
		while (read_some()) {
		}
		return shown_;
	}

private:
	bool read_some()
	{
		char buf[4096];
		const ssize_t n = read(master_, buf, sizeof(buf));
		if (n > 0)
			shown_.append(buf, size_t(n));
		return n > 0;
	}
	void close_slave()
	{
		if (slave_ >= 0)
			close(slave_);
		slave_ = -1;
	}

	int master_ = -1;
	int slave_ = -1;
	std::string shown_;
};

/* On the real clock the call takes its own length; on a terminal one
 * progress line on standard error follows it, and the report is the same
 * report whatever the clock. */
TEST(EvikRtpDemo, RealtimeShowsProgressOnATerminal)
{
	terminal tty;
	ASSERT_GE(tty.slave(), 0);
	program prog(EVIKRTP_BINARY,
		     {"demo", "--realtime", "--duration", "1", "--no-wav", "--json"}, {},
		     tty.slave());
	const program_result r = prog.wait();
	const std::string term = tty.all();

	ASSERT_EQ(0, r.status) << term;
	EXPECT_EQ(0u, term.find("\r    0.2 s  A sent 10  B played ")) << term;
	EXPECT_NE(std::string::npos, term.find("\r    1.0 s  A sent 50  B played ")) << term;
	EXPECT_EQ(term.size() - 2, term.find("\r\n")) << "the line ends once: " << term;
	const flat_json j(r.out);
	EXPECT_EQ("realtime", j.at("settings.clock"));
	EXPECT_EQ(50, j.num("sender_a.endpoint.tx_rtp_pkt"));
	EXPECT_EQ("true", j.at("loss_and_jitter.loss_agrees"));
}

/* On the real clock SIGINT or SIGTERM ends the call at its next tick as its
 * end would: the report says what stopped it and its numbers still agree,
 * and the recording is a whole WAV file of the quanta B played. */
TEST(EvikRtpDemo, RealtimeStopsAtASignalWithItsReportAndRecording)
{
	const std::pair<int, const char *> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
	for (const auto &[sig, name] : signals) {
		SCOPED_TRACE(name);
		scratch_dir dir;
		const std::string wav = dir.file("b.wav");
		terminal tty;
		ASSERT_GE(tty.slave(), 0);
		program prog(EVIKRTP_BINARY,
			     {"demo", "--realtime", "--duration", "20", "--wav", wav, "--json"}, {},
			     tty.slave());
		/* The first progress line: the call is under way. */
		EXPECT_TRUE(tty.wait_for("A sent", 5000)) << tty.all();
		ASSERT_EQ(0, kill(prog.pid(), sig));
		const program_result r = prog.wait();
		const std::string term = tty.all();
		ASSERT_EQ(0, r.status) << "signal " << r.signal << "\n" << term;
		EXPECT_EQ(term.size() - 2, term.find("\r\n")) << "the line ends once: " << term;

		const flat_json j(r.out);
		EXPECT_EQ(name, j.at("settings.stopped_by"));
		const long long sent = j.num("sender_a.endpoint.tx_rtp_pkt");
		EXPECT_GE(sent, 10);
		EXPECT_LT(sent, 20 * 50);
		/* What the stage still held went on to B, and A learned B's count. */
		EXPECT_EQ(0, j.num("impairment.undelivered"));
		EXPECT_EQ(j.num("impairment.forwarded"), j.num("receiver_b.endpoint.rx_rtp_pkt"));
		EXPECT_EQ("true", j.at("loss_and_jitter.loss_agrees"));

		const long long quanta = j.num("receiver_b.playout.quanta");
		EXPECT_GE(quanta, 10);
		EXPECT_LE(quanta, sent + 1);
		EXPECT_EQ(quanta * 160, (long long)evik::tools::read_audio_file(wav).size());
	}
}

/* A demo may be as long as a day; one stopped early says so. */
TEST(EvikRtpDemo, TakesADayLongCall)
{
	scratch_dir dir;
	const std::string wav = dir.file("b.wav");
	program prog(EVIKRTP_BINARY, {"demo", "--duration", "86400", "--wav", wav, "--json"});
	/* The recording appears once the handlers are in place. */
	ASSERT_TRUE(wait_for_size(wav, 1));
	ASSERT_EQ(0, kill(prog.pid(), SIGINT));
	const program_result r = prog.wait();
	ASSERT_EQ(0, r.status) << "signal " << r.signal << "\n" << r.err;
	const flat_json j(r.out);
	EXPECT_EQ(86400, j.num("settings.duration_s"));
	EXPECT_EQ("SIGINT", j.at("settings.stopped_by"));
}

/* The demo on the real clock, stopped for a second mid-call: A and B skip
 * the quanta they missed instead of replaying them, and the numbers still
 * agree, since A's sequence runs on unbroken. The call goes on until B has
 * played on a little after the stop, however late a loaded machine lets this
 * test stop and resume it, and a signal ends it. */
TEST(EvikRtpDemo, RealtimeSkipsAStallOfTheProcess)
{
	scratch_dir dir;
	const std::string wav = dir.file("b.wav");
	constexpr off_t per_quantum = 320;
	program prog(EVIKRTP_BINARY,
		     {"demo", "--realtime", "--duration", "60", "--wav", wav, "--json"});
	ASSERT_TRUE(wait_for_size(wav, 44 + 10 * per_quantum)) << "the call does not start";
	ASSERT_EQ(0, kill(prog.pid(), SIGSTOP));
	struct stat st {};
	ASSERT_EQ(0, stat(wav.c_str(), &st));
	std::this_thread::sleep_for(std::chrono::seconds(1));
	ASSERT_EQ(0, kill(prog.pid(), SIGCONT));
	/* The second of silence for the stop, then ten quanta more. */
	ASSERT_TRUE(wait_for_size(wav, st.st_size + 60 * per_quantum));
	ASSERT_EQ(0, kill(prog.pid(), SIGINT));
	const program_result r = prog.wait();
	ASSERT_EQ(0, r.status) << r.err;
	const flat_json j(r.out);
	const long long quanta = j.num("receiver_b.playout.quanta");
	const long long stalled = j.num("receiver_b.playout.stalled");
	EXPECT_GE(stalled, 40);
	/* A sent nothing for the quanta it skipped with B (B ticks half a
	 * quantum after A, so the two may differ by one either way). */
	EXPECT_LE(j.num("sender_a.endpoint.tx_rtp_pkt"), quanta - stalled + 2);
	EXPECT_EQ("true", j.at("loss_and_jitter.loss_agrees"));
	EXPECT_EQ(quanta * 160, (long long)evik::tools::read_audio_file(wav).size());
}

/* The text report's first line says how long the call was meant to be and
 * when a signal cut it short. */
TEST(EvikRtpDemo, TextReportSaysASignalCutTheCallShort)
{
	terminal tty;
	ASSERT_GE(tty.slave(), 0);
	program prog(EVIKRTP_BINARY, {"demo", "--realtime", "--duration", "20", "--no-wav"}, {},
		     tty.slave());
	EXPECT_TRUE(tty.wait_for("A sent", 5000)) << tty.all();
	ASSERT_EQ(0, kill(prog.pid(), SIGINT));
	const program_result r = prog.wait();
	ASSERT_EQ(0, r.status) << tty.all();
	EXPECT_EQ(0u, r.out.find("evik-rtp demo: 20 s of tone 440 Hz from A to B through the "
				 "impairment stage, stopped by SIGINT after "))
		<< r.out;
	EXPECT_NE(std::string::npos, r.out.find("\n  stopped_by          SIGINT\n")) << r.out;
}

std::string at(const char *host, uint16_t port)
{
	return std::string(host) + ":" + std::to_string(port);
}

/* Two evik-rtp programs started in turn, with args a and b. */
std::vector<std::unique_ptr<program>> programs(const std::vector<std::string> &a,
					       const std::vector<std::string> &b)
{
	std::vector<std::unique_ptr<program>> started;
	started.push_back(std::make_unique<program>(EVIKRTP_BINARY, a));
	started.push_back(std::make_unique<program>(EVIKRTP_BINARY, b));
	return started;
}

/* Two peers, each sending its own tone and recording the other's. */
struct peer_pair {
	const char *family;
	const char *host;
};

TEST(EvikRtpRun, TwoProcessesRecordWhatTheOtherSent)
{
	scratch_dir dir;
	/* Over IPv6 the high side sends a file at CD rate, in stereo. */
	const std::string cd = evikrtp_test::write_tone_file(dir, "cd.wav", 44100, 2, 1000, 3.0,
							     SF_FORMAT_WAV | SF_FORMAT_PCM_16);
	/* The scoped pair names its interface as a link-local peer must. */
	const peer_pair pairs[] = {
		{"ipv4", "127.0.0.1"}, {"ipv6", "[::1]"}, {"ipv6-scoped", "[::1%lo]"}};
	const auto run =
		evikrtp_test::run_on_free_ports(2 * std::size(pairs), [&](const auto &ports) {
			std::vector<std::unique_ptr<program>> running;
			for (size_t k = 0; k < std::size(pairs); k++) {
				const peer_pair &pp = pairs[k];
				const uint16_t p = ports[2 * k], q = ports[2 * k + 1];
				const std::string tag = pp.family;
				running.push_back(std::make_unique<program>(
					EVIKRTP_BINARY,
					std::vector<std::string>{"run", "--local", at(pp.host, p),
								 "--remote", at(pp.host, q),
								 "--tone", "600", "--record",
								 dir.file(tag + "-low.wav"),
								 "--duration", "2", "--json"}));
				running.push_back(std::make_unique<program>(
					EVIKRTP_BINARY,
					std::vector<std::string>{
						"run", "--local", at(pp.host, q), "--remote",
						at(pp.host, p), tag == "ipv6" ? "--send" : "--tone",
						tag == "ipv6" ? cd : "1000", "--codec", "pcma",
						"--record", dir.file(tag + "-high.wav"),
						"--duration", "2", "--json", "--cname",
						"high@test"}));
			}
			return running;
		});
	for (size_t i = 0; i < run.results.size(); i++) {
		const std::string tag =
			std::string(pairs[i / 2].family) + (i % 2 ? "-high" : "-low");
		SCOPED_TRACE(tag);
		const program_result &r = run.results[i];
		ASSERT_EQ(0, r.status) << r.err;
		const flat_json j(r.out);
		EXPECT_EQ(100, j.num("playout.quanta"));
		/* Most of the call: the two start a moment apart. */
		EXPECT_GT(j.num("playout.played"), 50);
		EXPECT_EQ(0, j.num("playout.undecodable"));
		/* One packet a quantum, but for the quanta a stall of the process
		 * skipped over on a loaded machine, which the report counts. */
		EXPECT_EQ(100, j.num("endpoint.tx_rtp_pkt") + j.num("playout.stalled"));
		EXPECT_EQ("true", j.at("peer_reports.got_rr"));
		EXPECT_EQ("duration", j.at("settings.stopped_by"));
		EXPECT_EQ("true", j.at("accounting.balanced"));
		EXPECT_EQ(j.num("jitter_buffer.rx_packets"), j.num("accounting.received"));
		EXPECT_EQ(0u, j.at("settings.local").find(pairs[i / 2].host))
			<< j.at("settings.local");

		const std::vector<int16_t> heard =
			evik::tools::read_audio_file(dir.file(tag + ".wav"));
		EXPECT_EQ(100u * 160, heard.size());
		const double own = i % 2 ? 1000 : 600, other = i % 2 ? 600 : 1000;
		EXPECT_GT(goertzel(heard, other, 8000), 50 * goertzel(heard, own, 8000));
	}
}

/* Two Opus processes at 48 kHz in 40 ms packets, at a payload type of
 * their own, one with concealment: each records the other's tone at 48 kHz,
 * and the report names the codec and its payload type. */
TEST(EvikRtpRun, TwoOpusProcessesRecordWhatTheOtherSent)
{
	scratch_dir dir;
	const std::vector<std::string> common = {
		"--codec", "opus", "--pt", "120", "--ptime", "40", "--duration", "2", "--json"};
	const auto run = evikrtp_test::run_on_free_ports(2, [&](const auto &ports) {
		const uint16_t p = ports[0], q = ports[1];
		std::vector<std::string> low = {"run",      "--local",          at("127.0.0.1", p),
						"--remote", at("127.0.0.1", q), "--tone",
						"600",      "--record",         dir.file("low.wav"),
						"--plc"};
		std::vector<std::string> high = {
			"run",      "--local",          at("127.0.0.1", q),
			"--remote", at("127.0.0.1", p), "--tone",
			"1000",     "--record",         dir.file("high.wav")};
		low.insert(low.end(), common.begin(), common.end());
		high.insert(high.end(), common.begin(), common.end());
		return programs(low, high);
	});
	const program_result &ra = run.results[0], &rb = run.results[1];
	for (const auto &[r, own, other, quanta] :
	     {std::tuple{&ra, 600.0, 1000.0, 50}, std::tuple{&rb, 1000.0, 600.0, 50}}) {
		SCOPED_TRACE(own);
		ASSERT_EQ(0, r->status) << r->err;
		const flat_json j(r->out);
		EXPECT_EQ("opus", j.at("settings.codec"));
		EXPECT_EQ(120, j.num("settings.payload_type"));
		EXPECT_EQ(quanta, j.num("playout.quanta"));
		EXPECT_EQ(quanta, j.num("endpoint.tx_rtp_pkt"));
		EXPECT_GT(j.num("playout.played"), quanta / 2);
		EXPECT_EQ(0, j.num("playout.undecodable"));
		EXPECT_EQ(40, j.num("reception.peer_ptime_ms"));
		const std::vector<int16_t> heard = evik::tools::read_audio_file(
			dir.file(own == 600 ? "low.wav" : "high.wav"), 48000);
		EXPECT_EQ(2u * 48000, heard.size());
		EXPECT_GT(goertzel(heard, other, 48000), 50 * goertzel(heard, own, 48000));
	}
}

/* The sample rate in the header of the WAV file at path, or 0. */
int wav_rate(const std::string &path)
{
	SF_INFO info{};
	SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
	if (f == nullptr)
		return 0;
	sf_close(f);
	return info.samplerate;
}

/* A receiver records the sender's tone at the rate asked for, converted
 * from what it plays as the call goes: an Opus call down to 16 and 8 kHz, a
 * G.711 call up to 48 kHz and one to CD rate. The file's header names that
 * rate, its length is the call's, the report's seconds agree, and the tone
 * sits at its own frequency, where a file labelled with the wrong rate
 * would move it. */
TEST(EvikRtpRecording, RecordsAtTheRateAskedFor)
{
	const struct {
		const char *codec;
		int rate;
	} cases[] = {{"opus", 16000}, {"opus", 8000}, {"pcmu", 48000}, {"pcma", 44100}};
	scratch_dir dir;
	const auto file = [&](size_t i) { return dir.file("rec" + std::to_string(i) + ".wav"); };
	const auto call = [](const char *codec, uint16_t from, uint16_t to,
			     const std::vector<std::string> &more) {
		std::vector<std::string> args = {
			"run",      "--local",           at("127.0.0.1", from),
			"--remote", at("127.0.0.1", to), "--codec",
			codec,      "--duration",        "2",
			"--json"};
		args.insert(args.end(), more.begin(), more.end());
		return args;
	};
	const auto run =
		evikrtp_test::run_on_free_ports(2 * std::size(cases), [&](const auto &ports) {
			std::vector<std::unique_ptr<program>> running;
			for (size_t i = 0; i < std::size(cases); i++) {
				const uint16_t p = ports[2 * i], q = ports[2 * i + 1];
				const char *codec = cases[i].codec;
				const auto sender = call(codec, p, q, {"--tone", "1000"});
				const auto receiver =
					call(codec, q, p,
					     {"--mute", "--record", file(i), "--record-rate",
					      std::to_string(cases[i].rate)});
				for (auto &prog : programs(sender, receiver))
					running.push_back(std::move(prog));
			}
			return running;
		});
	for (size_t i = 0; i < std::size(cases); i++) {
		const int rate = cases[i].rate;
		SCOPED_TRACE(std::string(cases[i].codec) + " at " + std::to_string(rate));
		const program_result &r = run.results[2 * i + 1];
		ASSERT_EQ(0, run.results[2 * i].status) << run.results[2 * i].err;
		ASSERT_EQ(0, r.status) << r.err;
		const flat_json j(r.out);
		EXPECT_GT(j.num("playout.played"), 50);
		EXPECT_EQ(rate, j.num("recording.rate_hz"));
		EXPECT_EQ(rate, wav_rate(file(i)));
		const std::vector<int16_t> heard = evik::tools::read_audio_file(file(i), rate);
		/* Every quantum played, the converter's tail included. */
		EXPECT_NEAR(double(j.num("playout.quanta")) * 20 * rate / 1000,
			    double(heard.size()), 1.0);
		EXPECT_NEAR(std::stod(j.at("recording.seconds")), double(heard.size()) / rate,
			    0.006);
		/* A pure tone puts half its power (rms squared) at its
		 * frequency; what came before the first packet takes a little. */
		const double level = evikrtp_test::rms(heard);
		EXPECT_GT(goertzel(heard, 1000, rate), 0.35 * level * level);
	}
}

/* A peer's offer sets up the call: A takes the address, codec, payload
 * type and interval from it and writes the description of its own stream,
 * which names B's port; B, set up by hand to match, plays A's tone. An
 * option beside the offer wins over it. */
TEST(EvikRtpRun, TakesThePeersOfferAndDescribesItsStream)
{
	scratch_dir dir;
	const std::string offer = dir.file("offer.sdp");
	const auto run = evikrtp_test::run_on_free_ports(2, [&](const auto &ports) {
		const uint16_t p = ports[0], q = ports[1];
		dir.write("offer.sdp",
			  "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
			  "t=0 0\r\nm=audio " +
				  std::to_string(q) +
				  " RTP/AVP 9 97\r\na=rtpmap:97 OPUS/48000/2\r\na=ptime:40\r\n");
		return programs({"run", "--local", at("127.0.0.1", p), "--sdp-in", offer,
				 "--sdp-out", dir.file("ours.sdp"), "--tone", "600", "--duration",
				 "2", "--json"},
				{"run", "--local", at("127.0.0.1", q), "--remote",
				 at("127.0.0.1", p), "--codec", "opus", "--pt", "97", "--ptime",
				 "40", "--mute", "--duration", "2", "--json"});
	});
	const uint16_t q = run.ports[1];
	const program_result &ra = run.results[0], &rb = run.results[1];
	ASSERT_EQ(0, ra.status) << ra.err;
	ASSERT_EQ(0, rb.status) << rb.err;
	const flat_json ja(ra.out), jb(rb.out);
	EXPECT_EQ(at("127.0.0.1", q), ja.at("settings.remote"));
	EXPECT_EQ("opus", ja.at("settings.codec"));
	EXPECT_EQ(97, ja.num("settings.payload_type"));
	EXPECT_EQ(40, ja.num("settings.ptime_ms"));
	EXPECT_GT(jb.num("playout.played"), 25);
	EXPECT_EQ(0, jb.num("playout.undecodable"));

	std::ifstream written(dir.file("ours.sdp"));
	const std::string ours((std::istreambuf_iterator<char>(written)),
			       std::istreambuf_iterator<char>());
	EXPECT_NE(std::string::npos, ours.find("c=IN IP4 127.0.0.1\r\n"));
	EXPECT_NE(std::string::npos, ours.find("m=audio " + std::to_string(q) + " RTP/AVP 97\r\n"));
	EXPECT_NE(std::string::npos, ours.find("a=rtpmap:97 opus/48000/2\r\n"));
	EXPECT_NE(std::string::npos, ours.find("a=ptime:40\r\n"));
	EXPECT_NE(std::string::npos, ours.find("a=rtcp:" + std::to_string(q + 1) + "\r\n"));

	const program_result over = run_program(
		{"run", "--local", at("127.0.0.1", 0), "--sdp-in", offer, "--codec", "pcma",
		 "--remote", at("127.0.0.1", 9), "--duration", "0.1", "--json"});
	ASSERT_EQ(0, over.status) << over.err;
	const flat_json jo(over.out);
	EXPECT_EQ("PCMA", jo.at("settings.codec"));
	EXPECT_EQ(8, jo.num("settings.payload_type"));
	EXPECT_EQ(at("127.0.0.1", 9), jo.at("settings.remote"));
	EXPECT_EQ(40, jo.num("settings.ptime_ms"));
}

/* Digits both ways between two processes, one of them in Opus at its own
 * event payload type: each reports the other's digits in order with their
 * length, and the event packets, which share the media's sequence numbers,
 * count neither as lost nor as duplicates. */
TEST(EvikRtpRun, SendsAndHearsTelephoneEventsBothWays)
{
	for (const char *codec : {"pcmu", "opus"}) {
		SCOPED_TRACE(codec);
		const auto run = evikrtp_test::run_on_free_ports(2, [&](const auto &ports) {
			const uint16_t p = ports[0], q = ports[1];
			const std::vector<std::string> common = {
				"--codec", codec, "--dtmf-pt", "110", "--duration", "3", "--json"};
			std::vector<std::string> a_args = {
				"run",      "--local",          at("127.0.0.1", p),
				"--remote", at("127.0.0.1", q), "--dtmf",
				"123#"};
			std::vector<std::string> b_args = {
				"run",      "--local",          at("127.0.0.1", q),
				"--remote", at("127.0.0.1", p), "--dtmf",
				"*9D",      "--dtmf-at",        "0.5"};
			a_args.insert(a_args.end(), common.begin(), common.end());
			b_args.insert(b_args.end(), common.begin(), common.end());
			return programs(a_args, b_args);
		});
		const program_result &ra = run.results[0], &rb = run.results[1];
		ASSERT_EQ(0, ra.status) << ra.err;
		ASSERT_EQ(0, rb.status) << rb.err;
		for (const auto &[r, heard, from_s] : {std::tuple{&ra, std::string("*9D"), 0.5},
						       std::tuple{&rb, std::string("123#"), 1.0}}) {
			SCOPED_TRACE(heard);
			const flat_json j(r->out);
			for (size_t i = 0; i < heard.size(); i++) {
				const std::string at_i = "dtmf." + std::to_string(i) + ".";
				EXPECT_EQ(std::string(1, heard[i]), j.at(at_i + "digit"));
				EXPECT_EQ(100, j.num(at_i + "duration_ms"));
				/* 200 ms apart, from when the peer began; the two
				 * processes start a moment apart. */
				const double start = std::stod(j.at(at_i + "start_s"));
				EXPECT_NEAR(from_s + 0.2 * double(i), start, 0.5);
			}
			EXPECT_FALSE(j.has("dtmf." + std::to_string(heard.size()) + ".digit"));
			EXPECT_EQ(7 * int(heard.size()), j.num("endpoint.dtmf_rx_packets"));
			EXPECT_EQ(0, j.num("reception.lost_cumulative"));
			EXPECT_EQ(0, j.num("accounting.duplicates"));
			EXPECT_EQ(0, j.num("jitter_buffer.duplicate_ts"));
			EXPECT_EQ(0, j.num("playout.undecodable"));
			EXPECT_NE(std::string::npos,
				  r->err.find(std::string("DTMF ") + heard[0] + " at "))
				<< r->err;
		}
		EXPECT_EQ(28, flat_json(ra.out).num("endpoint.dtmf_tx_packets"));
	}
}

/* Standard output's lines with --stats --json: one JSON object per line. */
std::vector<std::string> output_lines(const std::string &out)
{
	std::vector<std::string> lines;
	for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
		lines.push_back(out.substr(pos, end - pos));
	return lines;
}

/* Live figures on the simulated clock: a JSON line per second of B's
 * playout, then the report as the last line; the interval losses add up to
 * the call's. In text, the same lines stand above the report. */
TEST(EvikRtpDemo, PrintsLiveFiguresAsJsonLinesBeforeTheReport)
{
	const program_result r =
		run_program({"demo", "--duration", "5", "--stats", "1", "--no-wav", "--json"});
	ASSERT_EQ(0, r.status) << r.err;
	const std::vector<std::string> lines = output_lines(r.out);
	ASSERT_EQ(6u, lines.size()) << r.out;
	long long lost = 0, received = 0;
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		SCOPED_TRACE(lines[i]);
		const flat_json j(lines[i]);
		EXPECT_EQ(std::to_string(i + 1) + ".00", j.at("t_s"));
		lost += j.num("lost");
		received += j.num("rx_packets");
		EXPECT_GE(j.num("late"), 0);
		EXPECT_TRUE(j.has("jitter_ms"));
		EXPECT_TRUE(j.has("rtt_ms"));
		EXPECT_EQ("FLOWING", j.at("jb_state"));
	}
	const flat_json report(lines.back());
	EXPECT_EQ(report.num("receiver_b.reception.lost_cumulative"), lost);
	EXPECT_LE(received, report.num("receiver_b.jitter_buffer.rx_packets"));

	const program_result text =
		run_program({"demo", "--duration", "2", "--stats", "1", "--no-wav"});
	ASSERT_EQ(0, text.status) << text.err;
	EXPECT_EQ(0u, text.out.find("   1.00 s  sent 0  received ")) << text.out;
	EXPECT_NE(std::string::npos, text.out.find("\n   2.00 s  sent 0  received "));
	EXPECT_NE(std::string::npos, text.out.find("\nevik-rtp demo: 2 s of tone"));
}

/* Two processes with --stats: each interval's line counts what went and
 * came in it, and the round trip appears once the reports have gone both
 * ways. */
TEST(EvikRtpRun, PrintsLiveFiguresOfEachInterval)
{
	const auto run = evikrtp_test::run_on_free_ports(2, [&](const auto &ports) {
		const uint16_t p = ports[0], q = ports[1];
		return programs({"run", "--local", at("127.0.0.1", p), "--remote",
				 at("127.0.0.1", q), "--duration", "3", "--stats", "0.5", "--json"},
				{"run", "--local", at("127.0.0.1", q), "--remote",
				 at("127.0.0.1", p), "--duration", "3", "--json"});
	});
	const program_result &ra = run.results[0];
	ASSERT_EQ(0, run.results[1].status);
	ASSERT_EQ(0, ra.status) << ra.err;
	const std::vector<std::string> lines = output_lines(ra.out);
	/* A line every 25 quanta; a stall of the process may merge some. */
	ASSERT_GE(lines.size(), 3u) << ra.out;
	ASSERT_LE(lines.size(), 7u) << ra.out;
	long long sent = 0;
	bool rtt = false;
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		SCOPED_TRACE(lines[i]);
		const flat_json j(lines[i]);
		sent += j.num("tx_packets");
		EXPECT_LE(j.num("rx_packets"), 60);
		EXPECT_EQ(0, j.num("lost"));
		rtt = rtt || j.at("rtt_ms") != "null";
	}
	EXPECT_TRUE(rtt) << ra.out;
	EXPECT_EQ(flat_json(lines.back()).num("endpoint.tx_rtp_pkt"), sent);
}

/* A port taken between the choice and the program's bind, as a test
 * running beside this one may take it: the program says so at its start,
 * and the programs run again on new ports. */
TEST(EvikRtpRun, StartsAgainOnNewPortsWhenOneWasTaken)
{
	int attempts = 0, taken = -1;
	std::vector<uint16_t> first;
	const auto run = evikrtp_test::run_on_free_ports(2, [&](const auto &ports) {
		/* The first time, the second program's RTCP port is in use
		 * until both have ended. */
		if (attempts++ == 0) {
			first = ports;
			taken = bound_at(uint16_t(ports[1] + 1));
		} else if (taken >= 0) {
			close(taken);
		}
		return programs({"run", "--local", at("127.0.0.1", ports[0]), "--remote",
				 at("127.0.0.1", ports[1]), "--duration", "0.1"},
				{"run", "--local", at("127.0.0.1", ports[1]), "--remote",
				 at("127.0.0.1", ports[0]), "--duration", "0.1"});
	});
	if (attempts == 1 && taken >= 0)
		close(taken);
	ASSERT_NE(-1, taken);
	EXPECT_EQ(2, attempts);
	EXPECT_NE(first, run.ports);
	for (const program_result &r : run.results)
		EXPECT_EQ(0, r.status) << r.err;
}

/* A file of seconds of a 440 Hz tone, 8-bit mono at 8 kHz, written a block
 * at a time: long files without holding them in memory. */
std::string write_long_file(const scratch_dir &dir, const std::string &name, int seconds)
{
	const std::string path = dir.file(name);
	SF_INFO info{};
	info.samplerate = 8000;
	info.channels = 1;
	info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
	SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
	if (f == nullptr)
		throw std::runtime_error("cannot write " + path);
	std::vector<float> second(8000);
	for (size_t i = 0; i < second.size(); i++)
		second[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / 8000));
	for (int s = 0; s < seconds; s++)
		sf_writef_float(f, second.data(), sf_count_t(second.size()));
	sf_close(f);
	return path;
}

/* The most memory any program this test process ran has held, in KiB: a
 * run's peak once it is the largest so far. */
long children_peak_kib()
{
	rusage use{};
	getrusage(RUSAGE_CHILDREN, &use);
	return use.ru_maxrss;
}

/* A file is read as it is sent: a twenty-minute file takes no more memory
 * than a two-second one (read whole, it would take over 50 MiB more). */
TEST(EvikRtpRun, SendsALongFileInBoundedMemory)
{
	scratch_dir dir;
	const std::string short_file = write_long_file(dir, "short.wav", 2);
	const std::string long_file = write_long_file(dir, "long.wav", 20 * 60);
	const auto args = [](const std::string &file) {
		return std::vector<std::string>{"run",      "--local",     "127.0.0.1:0",
						"--remote", "127.0.0.1:9", "--send",
						file,       "--duration",  "0.2"};
	};
	const program_result short_run = run_program(args(short_file));
	ASSERT_EQ(0, short_run.status) << short_run.err;
	const long short_peak = children_peak_kib();
	const program_result long_run = run_program(args(long_file));
	ASSERT_EQ(0, long_run.status) << long_run.err;
	const long long_peak = children_peak_kib();
	EXPECT_LT(long_peak, short_peak + 8 * 1024)
		<< "short " << short_peak << " KiB, long " << long_peak << " KiB";
}

/* Each stop signal ends the call as its end would: the report says which,
 * and the recording is a finished WAV file of every quantum played. */
/* Two processes with a packet interval each: a receiver whose quantum does
 * not fit the sender's packets says which interval the peer sends and what
 * to try, on one line and as peer_ptime_ms; with matching intervals the
 * tone plays, whatever the interval. */
TEST(EvikRtpRun, TellsThePeersPacketIntervalWhenItDoesNotFit)
{
	const struct {
		int sender_ms, receiver_ms;
		const char *line; /* in the receiver's summary, or null for none */
	} cases[] = {
		{30, 20, "The peer sends 30 ms packets; try --ptime 30.\n"},
		{40, 20, "The peer sends 40 ms packets; try --ptime 40.\n"},
		{20, 60, "The peer sends 20 ms packets; try --ptime 20.\n"},
		{30, 30, nullptr},
		{60, 60, nullptr},
	};
	scratch_dir dir;
	const auto run = evikrtp_test::run_on_free_ports(2 * std::size(cases), [&](const auto
											   &ports) {
		std::vector<std::unique_ptr<program>> started; /* each sender, then its receiver */
		for (size_t i = 0; i < std::size(cases); i++) {
			const uint16_t p = ports[2 * i], q = ports[2 * i + 1];
			started.push_back(std::make_unique<program>(
				EVIKRTP_BINARY,
				std::vector<std::string>{
					"run", "--local", at("127.0.0.1", p), "--remote",
					at("127.0.0.1", q), "--tone", "600", "--ptime",
					std::to_string(cases[i].sender_ms), "--duration", "2"}));
			started.push_back(std::make_unique<program>(
				EVIKRTP_BINARY,
				std::vector<std::string>{
					"run", "--local", at("127.0.0.1", q), "--remote",
					at("127.0.0.1", p), "--mute", "--ptime",
					std::to_string(cases[i].receiver_ms), "--record",
					dir.file(std::to_string(i) + ".wav"), "--duration", "2"}));
		}
		return started;
	});
	for (size_t i = 0; i < std::size(cases); i++) {
		const auto &c = cases[i];
		SCOPED_TRACE(std::to_string(c.sender_ms) + " ms to " +
			     std::to_string(c.receiver_ms) + " ms");
		const program_result &s = run.results[2 * i];
		EXPECT_EQ(0, s.status) << s.err;
		const program_result &r = run.results[2 * i + 1];
		ASSERT_EQ(0, r.status) << r.err;
		const std::string report = r.out.substr(r.out.find("\nreception\n"));
		EXPECT_TRUE(std::regex_search(
			report,
			std::regex("\n  peer_ptime_ms +" + std::to_string(c.sender_ms) + "\n")))
			<< report;
		if (c.line != nullptr) {
			EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
			continue;
		}
		EXPECT_EQ(std::string::npos, r.out.find("The peer sends")) << r.out;
		const std::vector<int16_t> heard =
			evik::tools::read_audio_file(dir.file(std::to_string(i) + ".wav"));
		/* Two seconds, to the nearest whole quantum. */
		EXPECT_NEAR(2 * 8000.0, double(heard.size()), c.receiver_ms * 8 / 2);
		EXPECT_GT(evikrtp_test::rms(heard), 2000.0) << "the tone hardly played";
		EXPECT_GT(goertzel(heard, 600, 8000), 50 * goertzel(heard, 1000, 8000));
	}
}

/* A sender and a receive-only peer reporting five times a second: each
 * learns the other's CNAME from its RTCP; the sender measures the round trip
 * from the receiver's reports and says so in its summary, while the
 * receiver, whose reports nobody answers, has no round trip to show. The
 * sender stops first and says goodbye; the receiver hears it. */
TEST(EvikRtpRun, PeersLearnEachOthersNameAndTheRoundTrip)
{
	const auto run = evikrtp_test::run_on_free_ports(2, [&](const auto &ports) {
		const uint16_t p = ports[0], q = ports[1];
		return programs({"run", "--local", at("127.0.0.1", p), "--remote",
				 at("127.0.0.1", q), "--duration", "1.5", "--sr-interval", "10",
				 "--cname", "sender@test"},
				{"run", "--local", at("127.0.0.1", q), "--remote",
				 at("127.0.0.1", p), "--duration", "2", "--mute", "--sr-interval",
				 "10", "--cname", "receiver\x1b[2J@test", "--json"});
	});
	const program_result &s = run.results[0], &r = run.results[1];
	ASSERT_EQ(0, s.status) << s.err;
	ASSERT_EQ(0, r.status) << r.err;

	/* The sender's text report: the peer's name with its escape made
	 * harmless, and round-trip figures of a loopback path. */
	EXPECT_TRUE(std::regex_search(s.out, std::regex("\n  cname +receiver\\\\x1b\\[2J@test\n")))
		<< s.out;
	EXPECT_TRUE(std::regex_search(s.out, std::regex("the peer's reports say 0 lost, jitter "
							"[0-9.]+ ms, round trip [0-9.]+ ms\\.")))
		<< s.out;
	const std::string rtt = s.out.substr(std::min(s.out.size(), s.out.find("\n  rtt_ms\n")));
	std::smatch m;
	ASSERT_TRUE(std::regex_search(rtt, m, std::regex("samples +([0-9]+)\n"))) << rtt;
	EXPECT_GE(std::stoi(m[1]), 3);
	ASSERT_TRUE(std::regex_search(rtt, m, std::regex("max +([0-9.]+)\n"))) << rtt;
	EXPECT_LT(std::stod(m[1]), 100.0) << "a round trip on loopback";
	EXPECT_TRUE(std::regex_search(s.out, std::regex("\n  bye +false\n"))) << s.out;

	const flat_json j(r.out);
	EXPECT_EQ("sender@test", j.at("peer_reports.cname"));
	EXPECT_EQ("true", j.at("peer_reports.bye"));
	EXPECT_EQ("end of call", j.at("peer_reports.bye_reason"));
	EXPECT_EQ(0, j.num("peer_reports.rtt_ms.samples"));
	EXPECT_EQ("0.000", j.at("peer_reports.rtt_ms.last"));
}

/* Pairs of processes: under rtcp-mux no RTCP port is used (the next ports
 * are held by the test all along) and the reports still get through; a
 * latching receiver given no remote takes the sender's address from its
 * first packet and reports back to it; both together as well. */
TEST(EvikRtpRun, RtcpMuxAndLatchingBetweenTwoProcesses)
{
	const struct {
		const char *what;
		bool mux, latch;
	} cases[] = {
		{"rtcp-mux", true, false},
		{"latching", false, true},
		{"latching under rtcp-mux", true, true},
	};
	struct pair {
		uint16_t p, q;
		int held_p = -1, held_q = -1;
	};
	std::vector<pair> pairs(std::size(cases));
	const auto release = [&] {
		for (pair &pr : pairs) {
			if (pr.held_p >= 0)
				close(pr.held_p);
			if (pr.held_q >= 0)
				close(pr.held_q);
		}
	};
	const auto run = evikrtp_test::run_on_free_ports(2 * std::size(cases), [&](const auto
											   &ports) {
		release(); /* what a run before this one held */
		pairs.assign(std::size(cases), pair{});
		std::vector<std::unique_ptr<program>> started; /* each receiver, then its sender */
		for (size_t i = 0; i < std::size(cases); i++) {
			const auto &c = cases[i];
			pair &pr = pairs[i];
			pr.p = ports[2 * i];
			pr.q = ports[2 * i + 1];
			if (c.mux) {
				pr.held_p = bound_at(uint16_t(pr.p + 1));
				pr.held_q = bound_at(uint16_t(pr.q + 1));
			}
			std::vector<std::string> rx{
				"run",           "--local",    at("127.0.0.1", pr.q),
				"--mute",        "--duration", "2",
				"--sr-interval", "10",         "--json"};
			std::vector<std::string> tx{"run",
						    "--local",
						    at("127.0.0.1", pr.p),
						    "--remote",
						    at("127.0.0.1", pr.q),
						    "--duration",
						    "1.5",
						    "--sr-interval",
						    "10",
						    "--json"};
			if (c.mux) {
				rx.push_back("--rtcp-mux");
				tx.push_back("--rtcp-mux");
			}
			if (c.latch) {
				rx.push_back("--latch");
			} else {
				rx.push_back("--remote");
				rx.push_back(at("127.0.0.1", pr.p));
			}
			started.push_back(std::make_unique<program>(EVIKRTP_BINARY, rx));
			started.push_back(std::make_unique<program>(EVIKRTP_BINARY, tx));
		}
		return started;
	});
	release();
	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(cases[i].what);
		const pair &pr = pairs[i];
		const program_result &r = run.results[2 * i], &s = run.results[2 * i + 1];
		if (cases[i].mux) {
			EXPECT_GE(pr.held_p, 0);
			EXPECT_GE(pr.held_q, 0);
		}
		ASSERT_EQ(0, s.status) << s.err;
		ASSERT_EQ(0, r.status) << r.err;
		const flat_json sj(s.out), rj(r.out);
		EXPECT_EQ(at("127.0.0.1", pr.p), rj.at("settings.remote"));
		EXPECT_EQ(cases[i].mux ? "true" : "false", rj.at("settings.rtcp_mux"));
		EXPECT_GT(rj.num("playout.played"), 40);
		/* RTCP on the RTP port is RTCP, not RTP refused for its type. */
		EXPECT_GT(rj.num("endpoint.rx_rtcp_pkt"), 0);
		EXPECT_EQ(0, rj.num("endpoint.rx_rtp_rtcp_type"));
		EXPECT_EQ(0, sj.num("endpoint.rtt_negative"));
		EXPECT_EQ(0, rj.num("endpoint.tx_errors"));
		EXPECT_EQ("true", sj.at("peer_reports.got_rr"));
		EXPECT_GT(sj.num("peer_reports.rtt_ms.samples"), 0);
		EXPECT_EQ("true", rj.at("peer_reports.bye"));
	}
}

/* One signal's call is Opus recorded at 16 kHz: the converter's tail is
 * written at the end as it is after a whole call. */
TEST(EvikRtpRun, StopsAtASignalWithItsReportAndAFinishedRecording)
{
	const struct {
		int sig;
		const char *name;
		std::vector<std::string> media;
		long long samples_per_quantum;
	} signals[] = {
		{SIGTERM, "SIGTERM", {"--codec", "opus", "--record-rate", "16000"}, 320},
		{SIGHUP, "SIGHUP", {}, 160},
		{SIGQUIT, "SIGQUIT", {}, 160},
	};
	for (const auto &[sig, name, media, samples_per_quantum] : signals) {
		SCOPED_TRACE(name);
		scratch_dir dir;
		const std::string wav = dir.file("rec.wav");
		std::vector<std::string> args = {
			"run",    "--local",  "127.0.0.1:0", "--remote", at("127.0.0.1", 9),
			"--mute", "--record", wav,           "--json"};
		args.insert(args.end(), media.begin(), media.end());
		program prog(EVIKRTP_BINARY, args);
		/* The recording appears once the handlers are in place; a few
		 * quanta into it, the call is under way. */
		ASSERT_TRUE(wait_for_size(wav, 44 + 5 * 320));
		ASSERT_EQ(0, kill(prog.pid(), sig));
		const program_result r = prog.wait();
		ASSERT_EQ(0, r.status) << "signal " << r.signal << "\n" << r.err;
		const flat_json j(r.out);
		EXPECT_EQ(name, j.at("settings.stopped_by"));
		EXPECT_EQ("true", j.at("recording.complete"));
		EXPECT_EQ(j.num("playout.quanta") * samples_per_quantum,
			  (long long)evik::tools::read_audio_file(wav, wav_rate(wav)).size());
	}
}

/* SIGKILL cannot be caught, but the recording's header is kept up to date
 * once a second: a recorder killed mid-call leaves a file that plays the
 * peer's tone up to its last second. */
TEST(EvikRtpRun, KilledRecordingPlaysUpToItsLastSecond)
{
	scratch_dir dir;
	const std::string wav = dir.file("rec.wav");
	constexpr off_t header = 44, per_second = 16000;
	std::unique_ptr<program> sender, recorder;
	for (int attempt = 1;; attempt++) {
		const std::vector<uint16_t> ports = evikrtp_test::free_port_pairs(2);
		const uint16_t p = ports[0], q = ports[1];
		std::filesystem::remove(wav);
		sender = std::make_unique<program>(
			EVIKRTP_BINARY,
			std::vector<std::string>{"run", "--local", at("127.0.0.1", q), "--remote",
						 at("127.0.0.1", p), "--tone", "600", "--duration",
						 "20"});
		recorder = std::make_unique<program>(
			EVIKRTP_BINARY,
			std::vector<std::string>{"run", "--local", at("127.0.0.1", p), "--remote",
						 at("127.0.0.1", q), "--mute", "--record", wav});
		const bool recording = wait_for_size(wav, header + 3 * per_second,
						     [&] { return recorder->ended(); });
		/* Either may have lost a port to a process beside this test. */
		if (attempt < evikrtp_test::port_attempts && (sender->ended() || !recording)) {
			kill(sender->pid(), SIGTERM);
			kill(recorder->pid(), SIGTERM);
			const program_result s = sender->wait(), r = recorder->wait();
			if (evikrtp_test::lost_its_port(s) || evikrtp_test::lost_its_port(r))
				continue;
			FAIL() << "the call did not get under way\n" << s.err << r.err;
		}
		ASSERT_TRUE(recording);
		break;
	}
	ASSERT_EQ(0, kill(recorder->pid(), SIGKILL));
	EXPECT_EQ(SIGKILL, recorder->wait().signal);
	kill(sender->pid(), SIGTERM);

	struct stat st {};
	ASSERT_EQ(0, stat(wav.c_str(), &st));
	const std::vector<int16_t> heard = evik::tools::read_audio_file(wav);
	EXPECT_GE((off_t)heard.size() * 2, st.st_size - header - per_second);
	EXPECT_GT(heard.size(), 2u * 8000);
	/* The last second the header covers holds the tone. */
	const std::span<const int16_t> last =
		std::span(heard).last(std::min<size_t>(heard.size(), 8000));
	EXPECT_GT(goertzel(last, 600, 8000), 50 * goertzel(last, 1000, 8000));
}

/* A sender stopped for a second (SIGSTOP, then SIGCONT) resumes at the
 * current time: its timestamps jump over the quanta it missed, in sequence,
 * and the backlog of a second is never sent. The call runs until a dozen
 * packets came after the stop, however late a loaded machine lets this test
 * stop and resume it. */
TEST(EvikRtpRun, ASenderStoppedForASecondSendsNoBacklog)
{
	const evik_test::loopback_socket peer;
	ASSERT_NE(0, peer.port());
	program prog(EVIKRTP_BINARY,
		     {"run", "--local", "127.0.0.1:0", "--remote", at("127.0.0.1", peer.port()),
		      "--sr-interval", "0", "--json"});
	std::vector<std::pair<uint16_t, uint32_t>> got; /* sequence number, timestamp */
	const auto take = [&] {
		uint8_t buf[2048];
		for (ssize_t n; (n = recv(peer.fd(), buf, sizeof(buf), 0)) >= 12;)
			got.emplace_back(uint16_t(buf[2] << 8 | buf[3]),
					 uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 |
						 uint32_t(buf[6]) << 8 | buf[7]);
	};
	pollfd p{peer.fd(), POLLIN, 0};
	ASSERT_EQ(1, poll(&p, 1, 5000)) << "the call does not start";
	ASSERT_EQ(0, kill(prog.pid(), SIGSTOP));
	std::this_thread::sleep_for(std::chrono::seconds(1));
	take();
	const size_t before = got.size();
	ASSERT_EQ(0, kill(prog.pid(), SIGCONT));
	while (got.size() < before + 12 && poll(&p, 1, 5000) == 1)
		take();
	ASSERT_EQ(0, kill(prog.pid(), SIGTERM));
	const program_result r = prog.wait();
	ASSERT_EQ(0, r.status) << r.err;
	take();

	ASSERT_GE(got.size(), before + 12);
	uint32_t widest = 0;
	for (size_t i = 1; i < got.size(); i++) {
		EXPECT_EQ(uint16_t(got[i - 1].first + 1), got[i].first);
		widest = std::max(widest, got[i].second - got[i - 1].second);
	}
	EXPECT_GE(widest, 40u * 160) << "the timestamps do not cover the stop";
	/* The quanta of the stop were skipped, not sent late. */
	const flat_json j(r.out);
	EXPECT_GE(j.num("playout.stalled"), 40);
	EXPECT_EQ((long long)got.size(), j.num("endpoint.tx_rtp_pkt"));
	EXPECT_EQ(j.num("playout.quanta"), j.num("endpoint.tx_rtp_pkt") + j.num("playout.stalled"));
}

/* A peer whose receiver report claims the largest jitter there is: the
 * report gives the number as the peer's claim, not as a measurement. */
TEST(EvikRtpRun, AnAbsurdJitterFromThePeerIsShownAsItsClaim)
{
	uint16_t p = 0;
	int rtp = -1, rtcp = -1;
	std::unique_ptr<program> started;
	for (int attempt = 1;; attempt++) {
		const std::vector<uint16_t> ports = evikrtp_test::free_port_pairs(2);
		p = ports[0];
		const uint16_t q = ports[1];
		rtp = bound_at(q);
		rtcp = bound_at(uint16_t(q + 1));
		if (attempt < evikrtp_test::port_attempts && (rtp < 0 || rtcp < 0)) {
			close(rtp);
			close(rtcp);
			continue; /* taken by a process beside this test */
		}
		ASSERT_GE(rtp, 0);
		ASSERT_GE(rtcp, 0);
		started = std::make_unique<program>(
			EVIKRTP_BINARY,
			std::vector<std::string>{"run", "--local", at("127.0.0.1", p), "--remote",
						 at("127.0.0.1", q), "--duration", "1"});
		pollfd pf{rtp, POLLIN, 0};
		const bool sending = poll(&pf, 1, 5000) == 1;
		if (!sending && attempt < evikrtp_test::port_attempts && started->ended() &&
		    evikrtp_test::lost_its_port(started->wait())) {
			close(rtp);
			close(rtcp);
			continue;
		}
		ASSERT_TRUE(sending) << "the call does not start";
		break;
	}
	program &prog = *started;
	uint8_t media[2048];
	ASSERT_GE(recv(rtp, media, sizeof(media), 0), 12);
	std::vector<uint8_t> rr{
		0x81,      201,
		0x00,      0x07, /* RR with one block, 7 words after the first */
		0x0a,      0x0b,
		0x0c,      0x0d, /* the peer's SSRC */
		media[8],  media[9],
		media[10], media[11], /* about the program's stream */
		0x00,      0x00,
		0x00,      0x00, /* nothing lost */
		0x00,      0x00,
		0x00,      0x01, /* highest sequence */
		0xff,      0xff,
		0xff,      0xff, /* jitter */
		0x00,      0x00,
		0x00,      0x00, /* no LSR */
		0x00,      0x00,
		0x00,      0x00, /* no DLSR */
	};
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(uint16_t(p + 1));
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(ssize_t(rr.size()), sendto(rtcp, rr.data(), rr.size(), 0,
					     reinterpret_cast<sockaddr *>(&to), sizeof(to)));
	const program_result r = prog.wait();
	close(rtp);
	close(rtcp);
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_NE(std::string::npos,
		  r.out.find("the peer's reports say 0 lost, jitter 536870911.875 ms (so the peer "
			     "claims: no real path has that much)."))
		<< r.out;
	EXPECT_NE(std::string::npos, r.out.find("\n  jitter_implausible  true\n")) << r.out;
}

/* Runs the real program with every file it writes limited to limit bytes,
 * as a full disk would stop it: the write past the limit fails (EFBIG, with
 * SIGXFSZ ignored, which the program inherits) instead of the process. */
program_result run_with_file_limit(const std::vector<std::string> &args, rlim_t limit)
{
	rlimit old{};
	getrlimit(RLIMIT_FSIZE, &old);
	const sighandler_t old_xfsz = signal(SIGXFSZ, SIG_IGN);
	rlimit small = old;
	small.rlim_cur = limit;
	setrlimit(RLIMIT_FSIZE, &small);
	program prog(EVIKRTP_BINARY, args);
	setrlimit(RLIMIT_FSIZE, &old);
	signal(SIGXFSZ, old_xfsz);
	return prog.wait();
}

/* A recording that cannot be written any more stops with one warning line;
 * the call goes on to its end with its report, which says where the
 * recording stopped and why, and the exit status says it is missing. What
 * was written before the failure is a finished WAV file. */
TEST(EvikRtpRecording, AFailedWriteStopsTheRecordingNotTheCall)
{
	const struct {
		const char *what;
		std::vector<std::string> args;
		const char *section; /* where the station's report sits */
		long long quanta_sent;
	} cases[] = {
		{"demo",
		 {"demo", "--duration", "4", "--json", "--wav", "@rec.wav"},
		 "receiver_b.",
		 200},
		{"run",
		 {"run", "--local", "127.0.0.1:0", "--remote", "127.0.0.1:9", "--duration", "1.5",
		  "--json", "--record", "@rec.wav"},
		 "",
		 75},
	};
	constexpr rlim_t limit = 20000; /* about 1.25 s of recording */
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir dir;
		const std::string wav = dir.file("rec.wav");
		std::vector<std::string> args;
		for (const std::string &a : c.args)
			args.push_back(a == "@rec.wav" ? wav : a);
		const program_result r = run_with_file_limit(args, limit);
		EXPECT_EQ(1, r.status) << r.err;
		EXPECT_EQ(0u, r.err.find("evik-rtp: recording to '" + wav + "' stopped after 1.2"))
			<< r.err;
		EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
		if (std::string(c.what) == "short text") {
			EXPECT_EQ(
				"evik-rtp: cannot write standard output: No space left on device\n",
				r.err);
		}
		EXPECT_NE(std::string::npos, r.err.find(": File too large; the call goes on\n"));

		const flat_json j(r.out);
		const std::string s = c.section;
		EXPECT_EQ(c.quanta_sent,
			  j.num(s.rfind("receiver_b", 0) == 0 ? "sender_a.endpoint.tx_rtp_pkt"
							      : "endpoint.tx_rtp_pkt"));
		EXPECT_GE(j.num(s + "playout.quanta"), c.quanta_sent);
		EXPECT_EQ("false", j.at(s + "recording.complete"));
		EXPECT_EQ("File too large", j.at(s + "recording.error"));
		EXPECT_EQ(wav, j.at(s + "recording.file"));
		const double seconds = std::stod(j.at(s + "recording.seconds"));
		const std::vector<int16_t> kept = evik::tools::read_audio_file(wav);
		EXPECT_NEAR(seconds * 8000, double(kept.size()), 160.0);
		EXPECT_LE(kept.size() * 2 + 44, limit);
	}
}

/* A report that does not reach standard output is a failure of the run,
 * for both programs. */
TEST(ToolOutput, AReportThatCannotBeWrittenFailsTheRun)
{
	const struct {
		const char *what;
		std::vector<std::string> command;
		const char *program;
	} cases[] = {
		{"demo report",
		 {EVIKRTP_BINARY, "demo", "--duration", "1", "--no-wav"},
		 "evik-rtp"},
		{"run report",
		 {EVIKRTP_BINARY, "run", "--local", "127.0.0.1:0", "--remote", "127.0.0.1:9",
		  "--mute", "--duration", "0.1"},
		 "evik-rtp"},
		{"help", {EVIKRTP_BINARY, "run", "--help"}, "evik-rtp"},
		{"short text", {EVIKRTP_BINARY, "--help"}, "evik-rtp"},
		{"capture tool help", {EVIK_PCAP_TEST_BIN, "--help"}, "evik-pcap-test"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full"};
		args.insert(args.end(), c.command.begin(), c.command.end());
		const program_result r = evik_test::run_program("/bin/sh", args);
		EXPECT_EQ(1, r.status);
		/* The reason when the last flush met it; a report longer than
		 * the output buffer already failed on the way. */
		EXPECT_EQ(0u, r.err.find(std::string(c.program) + ": cannot write standard output"))
			<< r.err;
		EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
		if (std::string(c.what) == "short text") {
			EXPECT_EQ(
				"evik-rtp: cannot write standard output: No space left on device\n",
				r.err);
		}
	}
}

TEST(EvikRtpRun, SummaryAndTheAddressBoundOnAKernelChosenPort)
{
	const std::vector<std::string> args{
		"run",    "--local",    "127.0.0.1:0", "--remote", at("127.0.0.1", 9),
		"--mute", "--duration", "0.1"};
	const program_result text = run_program(args);
	ASSERT_EQ(0, text.status) << text.err;
	EXPECT_NE(std::string::npos,
		  text.out.find("\nSent 0 packets; the peer's reports say nothing (no receiver "
				"report came).\nHeard: played 0 of 5 quanta: 0 gaps, 5 empty; "
				"received no RTP.\n"))
		<< text.out;

	std::vector<std::string> json_args = args;
	json_args.push_back("--json");
	const program_result json = run_program(json_args);
	ASSERT_EQ(0, json.status) << json.err;
	const std::string local = flat_json(json.out).at("settings.local");
	EXPECT_EQ(0u, local.find("127.0.0.1:")) << local;
	EXPECT_NE("127.0.0.1:0", local);
}

struct error_case {
	const char *what;
	std::vector<std::string> args; /* "@name" is a file of the scratch directory */
	int status;
	std::string message; /* what the first line of standard error holds */
};

TEST(EvikRtpErrors, EachMistakeGetsOneClearMessage)
{
	scratch_dir dir;
	dir.write("notes.txt", "not audio\n");
	dir.write("bad.cfg", "buffer-depth 3 6\n! fine so far\nthinning-interval 1\n");
	dir.write("low.cfg", "buffer-depth 5 4\n");
	ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
	/* A port in use: held by a socket of ours for the whole test. */
	const evik_test::loopback_socket held;
	ASSERT_NE(0, held.port()) << "cannot bind a loopback port";
	const std::string busy = at("127.0.0.1", held.port());
	const std::string free = at("127.0.0.1", 0);
	const std::string peer = at("127.0.0.1", 9);

	const error_case cases[] = {
		{"local not an address",
		 {"run", "--local", "1.2.3:5", "--remote", peer},
		 1,
		 "evik-rtp run: bad address '1.2.3:5' for --local: expected a.b.c.d:port or "
		 "[ipv6]:port"},
		{"remote a host name",
		 {"run", "--local", free, "--remote", "example.org:5004"},
		 1,
		 "evik-rtp run: bad address 'example.org:5004' for --remote"},
		{"no room for RTCP",
		 {"run", "--local", free, "--remote", at("127.0.0.1", 65535)},
		 1,
		 "evik-rtp run: bad address '127.0.0.1:65535' for --remote: port 65535 leaves no "
		 "next "
		 "port for RTCP"},
		{"mixed families",
		 {"run", "--local", "[::1]:0", "--remote", peer},
		 1,
		 "evik-rtp run: --local and --remote must both be IPv4 or both IPv6"},
		{"IPv4-mapped remote on an IPv6-only socket",
		 {"run", "--local", "[::1]:0", "--remote", "[::ffff:127.0.0.1]:5004"},
		 1,
		 "evik-rtp run: bad address '[::ffff:127.0.0.1]:5004' for --remote: an "
		 "IPv4-mapped address does not work on an IPv6-only socket"},
		{"link-local without its interface",
		 {"run", "--local", "[fe80::1]:5004", "--remote", "[fe80::2]:5004"},
		 1,
		 "evik-rtp run: bad address '[fe80::1]:5004' for --local: a link-local address "
		 "needs its interface, as [fe80::1%eth0]:port"},
		{"scope of no interface",
		 {"run", "--local", "[::1%nosuch0]:0", "--remote", "[::1]:9"},
		 1,
		 "evik-rtp run: bad address '[::1%nosuch0]:0' for --local: no network interface "
		 "'nosuch0'"},
		{"scope on an IPv4 address",
		 {"run", "--local", free, "--remote", "127.0.0.1%lo:9"},
		 1,
		 "evik-rtp run: bad address '127.0.0.1%lo:9' for --remote: a scope (%) goes with "
		 "an IPv6 address in []"},
		{"port in use",
		 {"run", "--local", busy, "--remote", peer},
		 1,
		 "evik-rtp run: cannot bind " + busy + " (RTCP on port"},
		{"WAV that is not audio",
		 {"run", "--local", free, "--remote", peer, "--send", "@notes.txt"},
		 1,
		 "evik-rtp run: cannot read audio file '@notes.txt': "},
		{"WAV that is missing",
		 {"run", "--local", free, "--remote", peer, "--send", "@gone.wav"},
		 1,
		 "evik-rtp run: cannot read audio file '@gone.wav': No such file or directory"},
		{"recording nowhere",
		 {"demo", "--wav", "@no/dir/x.wav"},
		 1,
		 "evik-rtp demo: cannot write WAV file '@no/dir/x.wav'"},
		{"bad configuration line",
		 {"run", "--local", free, "--remote", peer, "--config", "@bad.cfg"},
		 1,
		 "evik-rtp run: @bad.cfg:3: thinning-interval 1: "},
		{"refused configuration line",
		 {"demo", "--config", "@low.cfg"},
		 1,
		 "evik-rtp demo: @low.cfg:1: buffer-depth 5 4: Error: high water mark cannot be "
		 "less "
		 "than starting level"},
		{"missing configuration",
		 {"demo", "--config", "@none.cfg"},
		 1,
		 "evik-rtp demo: cannot read configuration file '@none.cfg'"},
		{"configuration a directory",
		 {"demo", "--config", "@sub"},
		 1,
		 "evik-rtp demo: cannot read configuration file '@sub': Is a directory"},
		{"recording to no file",
		 {"run", "--local", free, "--remote", peer, "--record", ""},
		 2,
		 "evik-rtp run: option '--record' wants a file name"},
		{"recording at a rate WAV users do not have",
		 {"run", "--local", free, "--remote", peer, "--record", "@x.wav", "--record-rate",
		  "9000"},
		 2,
		 "evik-rtp run: option '--record-rate' wants 8000, 11025, 12000, 16000, 22050, "
		 "24000, 32000, 44100 or 48000, not '9000'"},
		{"a recording rate without a recording",
		 {"run", "--local", free, "--remote", peer, "--record-rate", "16000"},
		 2,
		 "evik-rtp run: --record-rate sets the rate of the --record file: it needs "
		 "--record"},
		{"a rate for the demo's recording that is switched off",
		 {"demo", "--no-wav", "--record-rate", "16000"},
		 2,
		 "evik-rtp demo: --record-rate sets the rate of B's recording: it does not go with "
		 "--no-wav"},
		{"no remote",
		 {"run", "--local", free},
		 2,
		 "evik-rtp run: --remote ADDR:PORT is required"},
		{"a packet interval the program does not play",
		 {"run", "--local", free, "--remote", peer, "--ptime", "25"},
		 2,
		 "evik-rtp run: option '--ptime' wants 10, 20, 30, 40 or 60, not '25'"},
		{"a payload type for G.711",
		 {"run", "--local", free, "--remote", peer, "--pt", "96"},
		 2,
		 "evik-rtp run: --pt names Opus's dynamic payload type; G.711 has its own"},
		{"a static payload type for Opus",
		 {"run", "--local", free, "--remote", peer, "--codec", "opus", "--pt", "8"},
		 2,
		 "evik-rtp run: option '--pt' wants a whole number from 96 to 127, not '8'"},
		{"concealment for G.711",
		 {"run", "--local", free, "--remote", peer, "--plc"},
		 2,
		 "evik-rtp run: --plc conceals with Opus's decoder: it needs --codec opus"},
		{"an interval Opus does not code",
		 {"run", "--local", free, "--remote", peer, "--codec", "opus", "--ptime", "30"},
		 2,
		 "evik-rtp run: Opus codes no 30 ms frame: use --ptime 10, 20, 40 or 60"},
		{"an interval Opus does not code, in the demo",
		 {"demo", "--codec", "opus", "--ptime", "30"},
		 1,
		 "evik-rtp demo: Opus codes no 30 ms frame: use 10, 20, 40 or 60 ms"},
		{"a codec the program does not speak",
		 {"demo", "--codec", "g722"},
		 2,
		 "evik-rtp demo: option '--codec' wants pcmu, pcma or opus, not 'g722'"},
		{"an offer that is not SDP",
		 {"run", "--local", free, "--sdp-in", "@notes.txt"},
		 1,
		 "evik-rtp run: bad SDP in '@notes.txt': line 1: 'not audio' is not a type=value "
		 "line"},
		{"an offer that is missing",
		 {"run", "--local", free, "--sdp-in", "@gone.sdp"},
		 1,
		 "evik-rtp run: cannot read SDP file '@gone.sdp': No such file or directory"},
		{"a description of a stream that goes nowhere",
		 {"run", "--local", free, "--latch", "--sdp-out", "@ours.sdp"},
		 2,
		 "evik-rtp run: --sdp-out describes where our RTP goes: it needs --remote or "
		 "--sdp-in"},
		{"a description nowhere",
		 {"run", "--local", free, "--remote", peer, "--sdp-out", "@no/dir/x.sdp"},
		 1,
		 "evik-rtp run: cannot write SDP file '@no/dir/x.sdp': No such file or directory"},
		{"a digit that is none",
		 {"run", "--local", free, "--remote", peer, "--dtmf", "12x"},
		 2,
		 "evik-rtp run: option '--dtmf' takes 0-9, *, #, A-D, not 'x'"},
		{"digits with nothing to send them in",
		 {"run", "--local", free, "--remote", peer, "--dtmf", "1", "--mute"},
		 2,
		 "evik-rtp run: --dtmf sends in the media stream: it does not go with --mute"},
		{"a demo longer than a day",
		 {"demo", "--duration", "86401"},
		 2,
		 "evik-rtp demo: option '--duration' wants a whole number from 1 to 86400, not "
		 "'86401'"},
		{"unknown option",
		 {"demo", "--bogus"},
		 2,
		 "evik-rtp demo: unknown option '--bogus'"},
		{"bad number",
		 {"demo", "--loss", "200"},
		 2,
		 "evik-rtp demo: option '--loss' wants a number from 0 to 100, not '200'"},
		{"unknown command", {"play"}, 2, "evik-rtp: unknown command 'play'"},
		{"no command", {}, 2, "usage: evik-rtp COMMAND [options]"},
	};
	const auto expand = [&](std::string s) {
		for (size_t at_sign; (at_sign = s.find('@')) != std::string::npos;) {
			size_t end = s.find_first_of("': ", at_sign);
			if (end == std::string::npos)
				end = s.size();
			s.replace(at_sign, end - at_sign,
				  dir.file(s.substr(at_sign + 1, end - at_sign - 1)));
		}
		return s;
	};
	for (const error_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args;
		for (const std::string &a : c.args)
			args.push_back(expand(a));
		const program_result r = run_program(args);
		EXPECT_EQ(c.status, r.status);
		EXPECT_EQ(0u, first_line(r.err).find(expand(c.message))) << r.err;
		EXPECT_EQ("", r.out);
	}
}

TEST(EvikRtpHelp, EveryCommandExplainsItself)
{
	const struct {
		std::vector<std::string> args;
		const char *usage;
		const char *mentions;
	} cases[] = {
		{{"--help"}, "usage: evik-rtp COMMAND [options]", "demo"},
		{{"demo", "--help"}, "usage: evik-rtp demo [options]", "--realtime"},
		{{"demo", "--help"}, "usage: evik-rtp demo [options]", "1 to 86400"},
		{{"run", "--help"},
		 "usage: evik-rtp run --local ADDR:PORT --remote ADDR:PORT",
		 "--record FILE"},
		{{"run", "--help"},
		 "usage: evik-rtp run --local ADDR:PORT --remote ADDR:PORT",
		 "--record-rate HZ         sample rate of the recording, converted as it plays:\n"
		 "                           8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 "
		 "or 48000\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.usage);
		const program_result r = run_program(c.args);
		EXPECT_EQ(0, r.status);
		EXPECT_EQ(0u, r.out.find(c.usage));
		EXPECT_NE(std::string::npos, r.out.find(c.mentions));
		EXPECT_EQ("", r.err);
	}
}

} // namespace
