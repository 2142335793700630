/* Command-line options of the subcommands, on the tools' shared option
 * definitions: the names the subcommands use, and the --codec option that
 * both of them take. */
#pragma once

#include <string>
#include <vector>

#include "audio.hpp"
#include "tools/common/options.hpp"

namespace evik::rtptool {

using evik::tools::number_option;
using evik::tools::number_range;
using evik::tools::option_def;
using evik::tools::usage_error;

/* Ranges of the number options: a whole number, or one with a fraction. */
constexpr number_range whole_range(double lo, double hi)
{
	return {lo, hi, true, false};
}
constexpr number_range real_range(double lo, double hi)
{
	return {lo, hi, false, false};
}

/* --codec pcmu|pcma|opus, into c. */
option_def codec_option(codec &c);
/* --ptime MS, one of the packet intervals the program plays, into ms. */
option_def ptime_option(unsigned int &ms);

} // namespace evik::rtptool
