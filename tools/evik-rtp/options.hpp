/* Command-line options of the subcommands, on the tools' shared option
 * definitions: the names the subcommands use, and the options that both of
 * them take (--codec, --ptime, --record-rate). */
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

/* The rates a recording can be written at, in Hz: those WAV files commonly
 * have, from telephone speech to CD and studio audio. */
constexpr unsigned int record_rates_hz[] = {8000,  11025, 12000, 16000, 22050,
					    24000, 32000, 44100, 48000};
/* --record-rate HZ, one of record_rates_hz, into hz; what is recorded is
 * named in the help. */
option_def record_rate_option(unsigned int &hz, const std::string &recording);

} // namespace evik::rtptool
