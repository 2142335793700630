/* Command-line options of the subcommands: a table of option definitions drives both the
 * parsing ("--name VALUE", "--name=VALUE", flags) and the help text. */
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "g711.hpp"

namespace evik::rtptool {

class usage_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

struct option_def {
	std::string name; /* without the leading "--" */
	std::string arg;  /* placeholder of the value, empty for a flag */
	std::string help; /* one line */
	/* Takes the value (empty for a flag); throws usage_error when it does not fit. */
	std::function<void(const std::string &)> apply;
};

/* Applies args (after the subcommand) in order. True when help was asked
 * for ("--help" or "-h"), in which case nothing after it is looked at.
 * Throws usage_error for an unknown option, a missing or unwanted value,
 * or a stray argument. */
bool parse_options(const std::vector<std::string> &args, const std::vector<option_def> &defs);
/* "  --name ARG   help" lines, aligned, --help last. */
std::string options_help(const std::vector<option_def> &defs);

/* --codec pcmu|pcma, into c. */
option_def codec_option(codec &c);

/* Value parsers for the apply functions; the option's name goes into the
 * message of the usage_error they throw. */
unsigned long parse_unsigned(const std::string &option, const std::string &value, unsigned long lo,
			     unsigned long hi);
double parse_number(const std::string &option, const std::string &value, double lo, double hi);

} // namespace evik::rtptool
