/* The command line of a tool: one table of option definitions drives the
 * parsing ("--name VALUE", "--name=VALUE", flags, operands), the --help
 * listing and the messages for mistakes. Numbers go through one parser that
 * takes exactly the forms the help states: plain decimal digits, with a
 * point and a fraction where the option allows one. */
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace evik::tools {

/* Exit statuses of both tools. */
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1; /* the run failed: unreadable input, refused settings */
inline constexpr int exit_usage = 2;   /* a mistake on the command line */

/* A mistake on the command line; the message is one line without the
 * program's name. */
class usage_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

/* What a number option takes: a whole number or one with a fraction, from
 * lo to hi (above lo when lo_excluded). */
struct number_range {
	double lo;
	double hi;
	bool whole = true;
	bool lo_excluded = false;
};

/* The range as messages state it: "1 to 100", "above 0 up to 1000000". The
 * help writes a range that takes fractions with points: "0.0 to 100.0". */
std::string range_text(const number_range &r);

/* The number that is all of text, in the form and range of r; nothing when
 * text is anything else (a sign, blanks, an exponent, trailing characters,
 * a fraction where r wants a whole number, a value out of range). */
std::optional<double> parse_number(std::string_view text, const number_range &r);

struct option_def {
	std::string name; /* without the leading "--" */
	std::string arg;  /* placeholder of the value, empty for a flag */
	/* Help text; '\n' starts a continuation line, "{range}" is replaced
	 * by the range of a number option. */
	std::string help;
	/* Takes the value (empty for a flag); throws usage_error when it does
	 * not fit. For a number option it gets the checked number. */
	std::function<void(const std::string &)> apply;
	std::optional<number_range> number = std::nullopt;
	/* For a number option: what the value is called in a refusal ("a port
	 * number"), when the program's wording names it. */
	std::string noun = {};
	/* Options listed under a heading share it ("Replay"); none for a plain list. */
	std::string group = {};
};

/* A number option: apply gets the number once it is checked against range. */
option_def number_option(std::string name, std::string arg, std::string help, number_range range,
			 std::function<void(double)> apply);

/* Appends members to defs, listed in the help under heading. */
void add_group(std::vector<option_def> &defs, const std::string &heading,
	       std::vector<option_def> members);

/* How a program words the mistakes the parser finds. In the templates,
 * {opt} is "--name", {arg} the placeholder, {value} the value given,
 * {noun} the option's noun, {kind} "a whole number" or "a number" and
 * {range} the range text. */
struct option_wording {
	std::string needs_value = "option '{opt}' needs a value ({arg})";
	std::string bad_number = "option '{opt}' wants {kind} from {range}, not '{value}'";
	/* Used instead of bad_number when the option has a noun. */
	std::string bad_named_number = "{opt}: '{value}' is not {noun} ({range})";
	std::string help_line = "show this help and exit";
};

struct command_line {
	bool help = false;                 /* --help or -h; nothing after it was looked at */
	std::vector<std::string> operands; /* arguments that are not options, in order */
	std::vector<std::string> given;    /* names of the options applied, in order */

	bool was_given(std::string_view name) const;
};

/* Applies args (without the program's name) in order. "--" ends the
 * options; a lone "-" is an operand. Throws usage_error for an unknown
 * option, a missing or unwanted value, or a value the option refuses. */
command_line parse_command_line(const std::vector<std::string> &args,
				const std::vector<option_def> &defs,
				const option_wording &wording = {});

/* "  --name ARG   help" lines, aligned, grouped under their headings in the
 * order of first appearance, with "-h, --help" last; ends with a line on
 * how numbers are written when some option takes one. */
std::string options_help(const std::vector<option_def> &defs, const option_wording &wording = {});

/* Text from outside made fit for one line of a message: control characters
 * and bytes that are not UTF-8 shown as escapes, cut after max_chars
 * characters with "..." after it. */
std::string printable(std::string_view text, size_t max_chars = 80);

/* "program: message" on err, as one line. */
void print_error(FILE *err, std::string_view program, std::string_view message);
/* The same, then a line that points at program_help ("evik-rtp demo"). */
void print_usage_error(FILE *err, std::string_view program, std::string_view message);

} // namespace evik::tools
