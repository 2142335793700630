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
#include <cstdlib>
#include <map>
#include <numbers>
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

/* n loopback UDP ports p, each with p+1, all free a moment ago and no two
 * pairs sharing a port: every pair stays bound until all are chosen, so the
 * kernel cannot hand out one of them, or its second port, again. */
inline std::vector<uint16_t> free_port_pairs(size_t n)
{
	std::vector<uint16_t> ports;
	std::vector<int> held;
	const auto bind_to = [](int fd, uint16_t port) {
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sin.sin_port = htons(port);
		return bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
	};
	for (int attempt = 0; ports.size() < n && attempt < 50 * int(n); attempt++) {
		const int a = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sin{};
		socklen_t len = sizeof(sin);
		if (a < 0 || !bind_to(a, 0) ||
		    getsockname(a, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
			if (a >= 0)
				close(a);
			continue;
		}
		const uint16_t port = ntohs(sin.sin_port);
		const int b = socket(AF_INET, SOCK_DGRAM, 0);
		held.push_back(a);
		if (b >= 0)
			held.push_back(b);
		if (port < 65534 && b >= 0 && bind_to(b, uint16_t(port + 1)))
			ports.push_back(port);
	}
	for (int fd : held)
		close(fd);
	if (ports.size() < n)
		throw std::runtime_error("no free port pairs on 127.0.0.1");
	return ports;
}

/* A loopback UDP port p whose p+1 was free too a moment ago. */
inline uint16_t free_port_pair()
{
	return free_port_pairs(1).front();
}

/* Two port pairs for two endpoints on loopback that do not overlap. */
inline std::pair<uint16_t, uint16_t> two_free_port_pairs()
{
	const uint16_t p = free_port_pair();
	uint16_t q = free_port_pair();
	while (q == p || q == p + 1 || q + 1 == p)
		q = free_port_pair();
	return {p, q};
}

/* The real program with args, run to its end. */
inline evik_test::program_result run_program(const std::vector<std::string> &args)
{
	return evik_test::run_program(EVIKRTP_BINARY, args);
}

} // namespace evikrtp_test
