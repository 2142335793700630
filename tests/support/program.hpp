/* A program binary run from a test as a user runs it: with its arguments,
 * in a directory of the test's choice, standard input from /dev/null, and
 * standard output and error caught in a scratch directory of its own.
 * Starting and waiting are apart, so that several programs can run at once,
 * or a test can signal one while it runs. */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace evik_test {

/* The whole file at path, or "" when it cannot be read. */
inline std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

/* A directory of its own for one test, removed with everything in it. */
class scratch_dir {
public:
	scratch_dir()
	{
		std::string tmpl =
			(std::filesystem::temp_directory_path() / "evik-test-XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = tmpl;
	}
	~scratch_dir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;

	std::string file(const std::string &name) const { return (path_ / name).string(); }
	std::string write(const std::string &name, const std::string &content) const
	{
		std::ofstream(file(name), std::ios::binary) << content;
		return file(name);
	}

private:
	std::filesystem::path path_;
};

struct program_result {
	int status = -1; /* exit status, or -1 when it did not exit normally */
	int signal = 0;  /* the signal that ended it, or 0 */
	std::string out;
	std::string err;
};

class program {
public:
	/* Starts binary with args (the program name is added). cwd: the
	 * directory it runs in, empty for the test's own. stderr_fd: a
	 * descriptor that becomes its standard error (a terminal, say), or -1
	 * to catch standard error like standard output. */
	program(const std::string &binary, const std::vector<std::string> &args,
		const std::string &cwd = {}, int stderr_fd = -1)
	{
		const std::string out = dir_.file("out"), err = dir_.file("err");

		std::vector<std::string> all{binary};
		all.insert(all.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &a : all)
			argv.push_back(a.data());
		argv.push_back(nullptr);

		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
						 0600);
		if (stderr_fd >= 0)
			posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
		else
			posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
							 O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (!cwd.empty())
			posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
		const int rc =
			posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		if (rc != 0) {
			pid_ = -1;
			ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
		}
	}
	/* A program still running is waited for; its output goes with it. */
	~program()
	{
		if (pid_ > 0)
			wait();
	}
	program(const program &) = delete;
	program &operator=(const program &) = delete;

	pid_t pid() const { return pid_; }

	/* Whether it has ended (or never started), without waiting for it.
	 * The ended program is left for wait() to collect, so its pid stays
	 * its own until then. */
	bool ended() const
	{
		if (pid_ <= 0)
			return true;
		siginfo_t info{};
		return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		       info.si_pid == pid_;
	}

	/* Waits for the end, then reads what it wrote. */
	program_result wait()
	{
		program_result r;
		int st = 0;
		if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
			if (WIFEXITED(st))
				r.status = WEXITSTATUS(st);
			else if (WIFSIGNALED(st))
				r.signal = WTERMSIG(st);
		}
		pid_ = -1;
		r.out = slurp(dir_.file("out"));
		r.err = slurp(dir_.file("err"));
		return r;
	}

private:
	scratch_dir dir_; /* where its output goes */
	pid_t pid_ = -1;
};

/* Runs binary with args to its end. */
inline program_result run_program(const std::string &binary, const std::vector<std::string> &args,
				  const std::string &cwd = {})
{
	program p(binary, args, cwd);
	return p.wait();
}

} // namespace evik_test
