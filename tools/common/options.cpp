/* Command-line parsing, the --help listing, numbers and one-line messages
 * for both tools. */
#include "options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "tools/common/text.hpp"

namespace evik::tools {
namespace {

/* Beyond this many digits a whole number is out of every range we offer;
 * refusing it early keeps the conversion exact. */
constexpr size_t max_number_digits = 15;

std::string number_text(double v)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%.10g", v);
	return buf;
}

/* A range in the help: a range that allows fractions is written with
 * points ("0.0 to 100.0"), so that the help shows which numbers may have one. */
std::string help_range_text(const number_range &r)
{
	if (r.whole)
		return range_text(r);
	const auto with_point = [](double v) {
		std::string s = number_text(v);
		return s.find('.') == std::string::npos ? s + ".0" : s;
	};
	return r.lo_excluded ? "above " + with_point(r.lo) + " up to " + with_point(r.hi)
			     : with_point(r.lo) + " to " + with_point(r.hi);
}

std::string expand(std::string_view tmpl, const option_def &def, std::string_view value,
		   bool for_help = false)
{
	std::string out;
	for (size_t i = 0; i < tmpl.size();) {
		if (tmpl[i] != '{') {
			out += tmpl[i++];
			continue;
		}
		const size_t close = tmpl.find('}', i);
		const std::string_view key = tmpl.substr(i + 1, close - i - 1);
		if (key == "opt")
			out += "--" + def.name;
		else if (key == "arg")
			out += def.arg;
		else if (key == "value")
			out += value;
		else if (key == "noun")
			out += def.noun;
		else if (key == "kind")
			out += def.number && def.number->whole ? "a whole number" : "a number";
		else if (key == "range" && def.number)
			out += for_help ? help_range_text(*def.number) : range_text(*def.number);
		else
			out += tmpl.substr(i, close - i + 1);
		i = close + 1;
	}
	return out;
}

const option_def *find_option(const std::vector<option_def> &defs, std::string_view name)
{
	for (const option_def &d : defs)
		if (d.name == name)
			return &d;
	return nullptr;
}

/* Continuation lines of a help text start at the column of its first line. */
std::string indented_help(const option_def &d, size_t column)
{
	const std::string text = d.number ? expand(d.help, d, {}, true) : d.help;
	std::string out;
	for (const char ch : text) {
		out += ch;
		if (ch == '\n')
			out.append(column, ' ');
	}
	return out;
}

} // namespace

std::string range_text(const number_range &r)
{
	return r.lo_excluded ? "above " + number_text(r.lo) + " up to " + number_text(r.hi)
			     : number_text(r.lo) + " to " + number_text(r.hi);
}

std::optional<double> parse_number(std::string_view text, const number_range &r)
{
	const size_t point = text.find('.');
	const std::string_view whole = text.substr(0, point);
	const std::string_view fraction =
		point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
	const auto digits = [](std::string_view s) {
		return !s.empty() &&
		       std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
	};
	if (!digits(whole) || whole.size() > max_number_digits)
		return std::nullopt;
	if (point != std::string_view::npos && (r.whole || !digits(fraction)))
		return std::nullopt;

	/* Plain decimal digits from here on: strtod gives the nearest double. */
	const double v = std::strtod(std::string(text).c_str(), nullptr);
	if (v > r.hi || v < r.lo || (r.lo_excluded && v == r.lo))
		return std::nullopt;
	return v;
}

option_def number_option(std::string name, std::string arg, std::string help, number_range range,
			 std::function<void(double)> apply)
{
	option_def d{std::move(name), std::move(arg), std::move(help), nullptr, range};
	/* The parser has checked the value against the range before apply. */
	d.apply = [range, apply = std::move(apply)](const std::string &v) {
		apply(*parse_number(v, range));
	};
	return d;
}

void add_group(std::vector<option_def> &defs, const std::string &heading,
	       std::vector<option_def> members)
{
	for (option_def &d : members) {
		d.group = heading;
		defs.push_back(std::move(d));
	}
}

bool command_line::was_given(std::string_view name) const
{
	return std::find(given.begin(), given.end(), name) != given.end();
}

command_line parse_command_line(const std::vector<std::string> &args,
				const std::vector<option_def> &defs, const option_wording &wording)
{
	command_line cl;
	bool options_done = false;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		if (options_done || a.size() < 2 || a[0] != '-') {
			cl.operands.push_back(a);
			continue;
		}
		if (a == "--") {
			options_done = true;
			continue;
		}
		if (a == "--help" || a == "-h") {
			cl.help = true;
			return cl;
		}
		const bool is_long = a[1] == '-';
		const size_t eq = is_long ? a.find('=') : std::string::npos;
		const std::string name = is_long ? a.substr(2, eq - 2) : a;
		const option_def *def = is_long ? find_option(defs, name) : nullptr;
		if (def == nullptr)
			throw usage_error("unknown option '" + a.substr(0, eq) + "'");
		std::string value;
		if (def->arg.empty()) {
			if (eq != std::string::npos)
				throw usage_error("option '--" + name + "' takes no value");
		} else if (eq != std::string::npos) {
			value = a.substr(eq + 1);
		} else if (i + 1 < args.size()) {
			value = args[++i];
		} else {
			throw usage_error(expand(wording.needs_value, *def, {}));
		}
		if (def->number && !parse_number(value, *def->number))
			throw usage_error(expand(def->noun.empty() ? wording.bad_number
								   : wording.bad_named_number,
						 *def, value));
		def->apply(value);
		cl.given.push_back("--" + name);
	}
	return cl;
}

std::string options_help(const std::vector<option_def> &defs, const option_wording &wording)
{
	struct row {
		std::string label;
		const option_def *def;
	};
	std::vector<row> rows;
	bool any_number = false;
	for (const option_def &d : defs) {
		rows.push_back({"--" + d.name + (d.arg.empty() ? "" : " " + d.arg), &d});
		any_number = any_number || d.number.has_value();
	}
	const option_def help_def{"help",
				  "",
				  wording.help_line,
				  nullptr,
				  std::nullopt,
				  {},
				  defs.empty() ? std::string() : defs.back().group};
	rows.push_back({"-h, --help", &help_def});

	size_t width = 0;
	for (const row &r : rows)
		width = std::max(width, r.label.size());
	const size_t column = 2 + width + 3;

	std::vector<std::string> groups;
	for (const row &r : rows)
		if (std::find(groups.begin(), groups.end(), r.def->group) == groups.end())
			groups.push_back(r.def->group);

	std::string out;
	for (const std::string &g : groups) {
		if (!g.empty())
			out += (out.empty() ? "" : "\n") + g + ":\n";
		for (const row &r : rows) {
			if (r.def->group != g)
				continue;
			out += "  " + r.label + std::string(column - 2 - r.label.size(), ' ') +
			       indented_help(*r.def, column) + "\n";
		}
	}
	if (any_number)
		out += "\nNumbers are plain decimal digits: no sign, exponent or blanks. A range\n"
		       "written with points (0.0 to 100.0) also takes a fraction (2.5).\n";
	return out;
}

std::string printable(std::string_view text, size_t max_chars)
{
	std::string out;
	size_t chars = 0;
	for (size_t i = 0; i < text.size(); chars++) {
		if (chars == max_chars)
			return out + "...";
		const unsigned char ch = static_cast<unsigned char>(text[i]);
		const size_t n = utf8_length(text, i);
		/* C1 controls (U+0080 to U+009F) steer a terminal as C0 ones do. */
		const bool c1 =
			n == 2 && ch == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
		if (c1) {
			char esc[16];
			snprintf(esc, sizeof(esc), "\\u%04x",
				 static_cast<unsigned char>(text[i + 1]));
			out += esc;
			i += 2;
			continue;
		}
		if (n == 0 || ch < 0x20 || ch == 0x7f) {
			char esc[8];
			switch (ch) {
			case '\t':
				out += "\\t";
				break;
			case '\n':
				out += "\\n";
				break;
			case '\r':
				out += "\\r";
				break;
			default:
				snprintf(esc, sizeof(esc), "\\x%02x", ch);
				out += esc;
			}
			i++;
			continue;
		}
		out.append(text.substr(i, n));
		i += n;
	}
	return out;
}

void print_error(FILE *err, std::string_view program, std::string_view message)
{
	const std::string line = printable(message, std::string::npos);
	fprintf(err, "%.*s: %s\n", int(program.size()), program.data(), line.c_str());
}

void print_usage_error(FILE *err, std::string_view program, std::string_view message)
{
	print_error(err, program, message);
	fprintf(err, "Try '%.*s --help' for more information.\n", int(program.size()),
		program.data());
}

} // namespace evik::tools
