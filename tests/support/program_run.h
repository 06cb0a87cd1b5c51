#pragma once
// The command line program run as a script runs it: its own process, standard output read line
// by line through a pipe, standard error kept in a file, signals sent to it like Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Where a program's standard output goes: the pipe the test reads, a file (such as /dev/full), or
// nowhere (closed, as `>&-` leaves it).
struct standard_output {
    enum { pipe, file, closed } to = pipe;
    std::string path;  // the file
};

class program_run {
public:
    // Starts `program` with `args` in the current directory, the environment with `env` set on top.
    program_run(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& stderr_file,
                const standard_output& output = {})
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (output.to == standard_output::file)
                ::dup2(::open(output.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            else if (output.to == standard_output::closed)
                ::close(1);
            const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            ::close(err);
            ::close(out[0]);
            ::close(out[1]);
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~program_run()
    {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;

    // The next line of standard output; nothing at its end. A hang guard of real time keeps a
    // broken program from stopping the suite (it is no measure of speed).
    std::optional<std::string> line(std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto n = buffer_.find('\n'); n != std::string::npos) {
                std::string l = buffer_.substr(0, n);
                buffer_.erase(0, n + 1);
                return l;
            }
            if (eof_ || std::chrono::steady_clock::now() > end)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0)
                eof_ = true;
            else
                buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Every line still to come.
    std::vector<std::string> rest()
    {
        std::vector<std::string> lines;
        while (auto l = line())
            lines.push_back(*l);
        return lines;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    // The reading end goes, as when `head` has read enough or `tee` was killed: the program's
    // next write to standard output fails.
    void close_output()
    {
        ::close(fd_);
        fd_ = -1;
        eof_ = true;
    }
    pid_t pid() const { return pid_; }

    // The exit code, once it has ended (-1 for a program killed by a signal).
    int wait()
    {
        if (!code_) {
            rest();
            int status = 0;
            ::waitpid(pid_, &status, 0);
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return *code_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<int> code_;
};
