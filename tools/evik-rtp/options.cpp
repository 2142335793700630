#include "options.hpp"

#include <algorithm>
#include <cstdio>

#include "tools/common/text.hpp"

namespace evik::rtptool {
namespace {

const option_def *find_option(const std::vector<option_def> &defs, const std::string &name)
{
	for (const option_def &s : defs)
		if (s.name == name)
			return &s;
	return nullptr;
}

std::string trimmed_number(double v)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%.10g", v);
	return buf;
}

} // namespace

bool parse_options(const std::vector<std::string> &args, const std::vector<option_def> &defs)
{
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		if (a == "--help" || a == "-h")
			return true;
		if (a.rfind("--", 0) != 0 || a.size() == 2)
			throw usage_error("unexpected argument '" + a + "'");
		const size_t eq = a.find('=');
		const std::string name =
			a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
		const option_def *def = find_option(defs, name);
		if (def == nullptr)
			throw usage_error("unknown option '--" + name + "'");
		std::string value;
		if (def->arg.empty()) {
			if (eq != std::string::npos)
				throw usage_error("option '--" + name + "' takes no value");
		} else if (eq != std::string::npos) {
			value = a.substr(eq + 1);
		} else if (i + 1 < args.size()) {
			value = args[++i];
		} else {
			throw usage_error("option '--" + name + "' needs a value (" + def->arg +
					  ")");
		}
		def->apply(value);
	}
	return false;
}

std::string options_help(const std::vector<option_def> &defs)
{
	std::vector<std::pair<std::string, std::string>> rows;
	for (const option_def &s : defs)
		rows.emplace_back("--" + s.name + (s.arg.empty() ? "" : " " + s.arg), s.help);
	rows.emplace_back("--help", "show this help and exit");
	size_t width = 0;
	for (const auto &r : rows)
		width = std::max(width, r.first.size());
	std::string out;
	for (const auto &r : rows)
		out += "  " + r.first + std::string(width - r.first.size() + 3, ' ') + r.second +
		       "\n";
	return out;
}

option_def codec_option(codec &c)
{
	return {"codec", "pcmu|pcma", "G.711 law to send: mu-law or A-law (default pcmu)",
		[&c](const std::string &v) {
			const auto found = codec_from_name(v);
			if (!found)
				throw usage_error("option '--codec' wants pcmu or pcma, not '" + v +
						  "'");
			c = *found;
		}};
}

unsigned long parse_unsigned(const std::string &option, const std::string &value, unsigned long lo,
			     unsigned long hi)
{
	const auto v = evik::tools::parse_decimal(value, lo, hi);
	if (!v)
		throw usage_error("option '--" + option + "' wants a whole number from " +
				  std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
				  value + "'");
	return *v;
}

double parse_number(const std::string &option, const std::string &value, double lo, double hi)
{
	const auto v = evik::tools::parse_real(value);
	if (!v || *v < lo || *v > hi)
		throw usage_error("option '--" + option + "' wants a number from " +
				  trimmed_number(lo) + " to " + trimmed_number(hi) + ", not '" +
				  value + "'");
	return *v;
}

} // namespace evik::rtptool
