/* Helpers of the evik-rtp suites: the strength of one frequency in a block
 * of samples, a flat reading of a JSON report, a scratch directory, audio
 * files with a tone, free loopback ports, and running the real program. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/program.hpp"

namespace evikrtp_test {

/* Power of frequency hz in samples taken at rate, by the Goertzel
 * recurrence, normalised by the block length. */
inline double goertzel(std::span<const int16_t> samples, double hz, double rate)
{
	const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
	double s1 = 0.0, s2 = 0.0;
	for (int16_t x : samples) {
		const double s0 = x + coeff * s1 - s2;
		s2 = s1;
		s1 = s0;
	}
	const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
	return samples.empty() ? 0.0 : power / double(samples.size() * samples.size());
}

inline double rms(std::span<const int16_t> samples)
{
	double sum = 0.0;
	for (int16_t x : samples)
		sum += double(x) * x;
	return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

/* A JSON document read into "a.b.c" -> value text, list elements as
 * "a.0", "a.1" (strings without their
 * quotes, escapes undone only for \" and \\). Enough for our reports;
 * throws on anything it does not understand, so a malformed report fails. */
class flat_json {
public:
	explicit flat_json(const std::string &text) : s_(text)
	{
		skip();
		value("");
		skip();
		if (pos_ != s_.size())
			throw std::runtime_error("trailing text after the JSON document");
	}
	const std::string &at(const std::string &path) const
	{
		const auto it = values_.find(path);
		if (it == values_.end())
			throw std::runtime_error("no value at " + path);
		return it->second;
	}
	long long num(const std::string &path) const { return std::stoll(at(path)); }
	bool has(const std::string &path) const { return values_.count(path) != 0; }

private:
	void skip()
	{
		while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
			pos_++;
	}
	void expect(char c)
	{
		skip();
		if (pos_ >= s_.size() || s_[pos_] != c)
			throw std::runtime_error(std::string("expected '") + c + "' at " +
						 std::to_string(pos_));
		pos_++;
	}
	std::string string()
	{
		expect('"');
		std::string out;
		while (pos_ < s_.size() && s_[pos_] != '"') {
			if (s_[pos_] == '\\' && pos_ + 1 < s_.size())
				pos_++;
			out += s_[pos_++];
		}
		expect('"');
		return out;
	}
	void value(const std::string &path)
	{
		skip();
		if (pos_ >= s_.size())
			throw std::runtime_error("document ends early");
		if (s_[pos_] == '{') {
			pos_++;
			skip();
			if (s_[pos_] == '}') {
				pos_++;
				return;
			}
			for (;;) {
				const std::string key = string();
				expect(':');
				value(path.empty() ? key : path + "." + key);
				skip();
				if (s_[pos_] == ',') {
					pos_++;
					continue;
				}
				expect('}');
				return;
			}
		}
		if (s_[pos_] == '[') {
			/* Elements as "path.0", "path.1", ... */
			pos_++;
			skip();
			for (size_t i = 0; pos_ < s_.size() && s_[pos_] != ']'; i++) {
				value(path + "." + std::to_string(i));
				skip();
				if (pos_ < s_.size() && s_[pos_] == ',')
					pos_++;
				else
					break;
			}
			expect(']');
			return;
		}
		if (s_[pos_] == '"') {
			values_[path] = string();
			return;
		}
		const size_t start = pos_;
		while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
					    s_[pos_] == '-' || s_[pos_] == '.' || s_[pos_] == '+'))
			pos_++;
		if (pos_ == start)
			throw std::runtime_error("unexpected character at " + std::to_string(pos_));
		values_[path] = s_.substr(start, pos_ - start);
	}

	const std::string &s_;
	size_t pos_ = 0;
	std::map<std::string, std::string> values_;
};

using evik_test::scratch_dir;

/* A tone of hz in the first channel, silence in any other, for seconds. */
inline std::string write_tone_file(const scratch_dir &dir, const std::string &name, int rate,
				   int channels, double hz, double seconds, int format)
{
	const std::string path = dir.file(name);
	SF_INFO info{};
	info.samplerate = rate;
	info.channels = channels;
	info.format = format;
	SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
	if (f == nullptr)
		throw std::runtime_error(std::string("cannot write ") + path + ": " +
					 sf_strerror(nullptr));
	const auto frames = size_t(seconds * rate);
	std::vector<float> data(frames * size_t(channels), 0.0f);
	for (size_t i = 0; i < frames; i++)
		data[i * size_t(channels)] =
			float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
	sf_writef_float(f, data.data(), sf_count_t(frames));
	sf_close(f);
	return path;
}

/* The ports the kernel hands out for port 0 (ip_local_port_range). */
inline std::pair<unsigned, unsigned> ephemeral_port_range()
{
	unsigned lo = 32768, hi = 60999;
	if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
		if (fscanf(f, "%u %u", &lo, &hi) != 2)
			lo = 32768, hi = 60999;
		fclose(f);
	}
	return {lo, hi};
}

/* fd bound to port on the loopback address of family, or -1. */
inline int bound_loopback(int family, uint16_t port)
{
	const int fd = socket(family, SOCK_DGRAM, 0);
	if (fd < 0)
		return -1;
	sockaddr_storage ss{};
	socklen_t len = 0;
	if (family == AF_INET) {
		auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sin->sin_port = htons(port);
		len = sizeof(*sin);
	} else {
		auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = in6addr_loopback;
		sin6->sin6_port = htons(port);
		len = sizeof(*sin6);
	}
	if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* n loopback UDP ports p, each with p+1, free on 127.0.0.1 and on ::1 a
 * moment ago, no two pairs sharing a port. They lie outside the range the
 * kernel hands out for port 0: between the choice and the program's bind,
 * the tests running beside this one bind ports of the kernel's choice (and
 * the port after them) all the time, and would take a port from that range.
 * Every pair stays bound until all are chosen. */
inline std::vector<uint16_t> free_port_pairs(size_t n)
{
	const auto [eph_lo, eph_hi] = ephemeral_port_range();
	/* The larger stretch outside the kernel's range, above the privileged ports. */
	unsigned lo = 1024, hi = eph_lo > 1026 ? eph_lo - 2 : 1024;
	if (eph_hi < 65533 && 65533 - eph_hi > hi - lo)
		lo = eph_hi + 1, hi = 65533;
	std::mt19937 pick{std::random_device{}()};
	std::uniform_int_distribution<unsigned> in_range(lo, hi);
	std::vector<uint16_t> ports;
	std::vector<int> held;
	const bool has_ipv6 = [] {
		const int fd = bound_loopback(AF_INET6, 0);
		if (fd >= 0)
			close(fd);
		return fd >= 0;
	}();
	for (int attempt = 0; ports.size() < n && attempt < 200 * int(n); attempt++) {
		const auto port = uint16_t(in_range(pick));
		std::vector<int> fds;
		bool ok = true;
		for (const uint16_t p : {port, uint16_t(port + 1)})
			for (const int family : {AF_INET, AF_INET6}) {
				if (family == AF_INET6 && !has_ipv6)
					continue;
				const int fd = ok ? bound_loopback(family, p) : -1;
				ok = ok && fd >= 0;
				if (fd >= 0)
					fds.push_back(fd);
			}
		held.insert(held.end(), fds.begin(), fds.end());
		if (ok)
			ports.push_back(port);
	}
	for (int fd : held)
		close(fd);
	if (ports.size() < n)
		throw std::runtime_error("no free port pairs on 127.0.0.1");
	return ports;
}

/* A program that ended at its start because another process bound one of
 * its ports between the test's choice and the program's own bind. */
inline bool lost_its_port(const evik_test::program_result &r)
{
	return r.status == 1 && r.err.find("cannot bind ") != std::string::npos &&
	       r.err.find("Address already in use") != std::string::npos;
}

/* How many times programs on free ports are started before a lost port
 * fails the test. */
constexpr int port_attempts = 5;

/* The port pairs a group of programs ran on, and how each ended. */
struct port_run {
	std::vector<uint16_t> ports;
	std::vector<evik_test::program_result> results;
};

/* Runs the programs start(ports) starts on n free port pairs to their end,
 * each result in the order started. Should one of them lose a port to a
 * process beside the test, all run again on new pairs, a bounded number of
 * times. */
template <class Start> port_run run_on_free_ports(size_t n, const Start &start)
{
	for (int attempt = 1;; attempt++) {
		port_run run{free_port_pairs(n), {}};
		std::vector<std::unique_ptr<evik_test::program>> programs = start(run.ports);
		for (const auto &p : programs)
			run.results.push_back(p->wait());
		bool lost = false;
		for (const auto &r : run.results)
			lost = lost || lost_its_port(r);
		if (!lost || attempt == port_attempts)
			return run;
	}
}

/* The real program with args, run to its end. */
inline evik_test::program_result run_program(const std::vector<std::string> &args)
{
	return evik_test::run_program(EVIKRTP_BINARY, args);
}

} // namespace evikrtp_test
