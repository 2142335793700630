/* evik-rtp: an RTP endpoint program built on the library. "demo" runs a
 * whole impaired call inside the process; "run" talks to a real peer. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "demo.hpp"
#include "run.hpp"
#include "station.hpp"
#include "tools/common/stdout_close.hpp"

namespace {

using namespace evik::rtptool;

const char top_usage[] =
	"usage: evik-rtp COMMAND [options]\n"
	"\n"
	"An RTP endpoint for G.711 media in 10 to 60 ms quanta, with a fixed-delay\n"
	"jitter buffer on the receiving side.\n"
	"\n"
	"commands:\n"
	"  demo   two endpoints in this process, A to B through an impairment stage,\n"
	"         on the simulated clock; ends with a report\n"
	"  run    one endpoint talking to an RTP peer over UDP\n"
	"\n"
	"'evik-rtp COMMAND --help' describes the options of a command.\n";

/* The program's name in messages about a subcommand: "evik-rtp demo". */
std::string program_of(const char *name)
{
	return std::string("evik-rtp ") + name;
}

template <typename Check, typename Run>
int subcommand(const char *name, const char *usage, const std::vector<option_def> &defs,
	       const std::vector<std::string> &args, Check check, Run run)
{
	try {
		const evik::tools::command_line cl = evik::tools::parse_command_line(args, defs);
		if (cl.help) {
			fputs(usage, stdout);
			fputs(evik::tools::options_help(defs).c_str(), stdout);
			return evik::tools::exit_ok;
		}
		if (!cl.operands.empty())
			throw usage_error("unexpected argument '" + cl.operands.front() + "'");
		check();
	} catch (const usage_error &e) {
		evik::tools::print_usage_error(stderr, program_of(name), e.what());
		return evik::tools::exit_usage;
	}
	try {
		return run();
	} catch (const std::exception &e) {
		/* call_error, config_error, audio_error: each already says what
		 * went wrong with what. */
		evik::tools::print_error(stderr, program_of(name), e.what());
		return evik::tools::exit_failure;
	}
}

int command(int argc, char **argv)
{
	if (argc < 2) {
		fputs(top_usage, stderr);
		return evik::tools::exit_usage;
	}
	const std::string cmd = argv[1];
	const std::vector<std::string> args(argv + 2, argv + argc);
	if (cmd == "--help" || cmd == "-h" || cmd == "help") {
		fputs(top_usage, stdout);
		return evik::tools::exit_ok;
	}
	if (cmd == "demo") {
		demo_options o;
		return subcommand(
			"demo", demo_usage, demo_option_specs(o), args,
			[&o] { check_demo_options(o); }, [&o] { return run_demo(o, stdout); });
	}
	if (cmd == "run") {
		run_options o;
		return subcommand(
			"run", run_usage, run_option_specs(o), args, [&o] { check_run_options(o); },
			[&o] { return run_call(o, stdout); });
	}
	evik::tools::print_error(stderr, "evik-rtp", "unknown command '" + cmd + "'");
	fprintf(stderr, "\n%s", top_usage);
	return evik::tools::exit_usage;
}

} // namespace

int main(int argc, char **argv)
{
	return evik::tools::close_stdout("evik-rtp", command(argc, argv));
}
