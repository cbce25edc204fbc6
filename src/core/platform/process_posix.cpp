#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/platform/process.h"

extern char** environ;

namespace hakowake::platform {
namespace {

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, int error_fd) : pid_(pid), error_fd_(error_fd) {}
    ~PosixChild() override {
        if (!exit_code_) {
            kill();
            wait();
        }
        if (error_fd_ >= 0) ::close(error_fd_);
    }

    std::size_t read_error(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(error_fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }

    std::optional<int> try_wait() override {
        if (exit_code_) return exit_code_;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) exit_code_ = decode(status);
        return exit_code_;
    }

    void kill() override {
        if (!exit_code_) ::kill(pid_, SIGKILL);
    }

    int wait() override {
        while (!exit_code_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                exit_code_ = decode(status);
            } else if (r < 0 && errno != EINTR) {
                exit_code_ = -1;
            }
        }
        return *exit_code_;
    }

private:
    static int decode(int status) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
        return -1;
    }

    pid_t pid_;
    int error_fd_;
    std::optional<int> exit_code_;
};

std::vector<std::string> merged_environment(const ChildOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : options.extra_environment) replaced = replaced || k == key;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : options.extra_environment) {
        std::string entry = k;
        entry.append("=").append(v);
        env.push_back(std::move(entry));
    }
    return env;
}

// The paths execvp would try for `program`, in order, made before the fork so that the child
// needs no memory of its own.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* env_path = std::getenv("PATH");
    const std::string search = env_path ? env_path : "/usr/local/bin:/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = search.find(':', begin);
        const std::string dir = search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return candidates;
}

void close_pair(int fds[2]) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(pid_t parent, int null_fd, int error_fd, int status_fd,
                             const std::vector<std::string>& candidates, char* const* args, char* const* envp) {
    // The child dies with us, even when we are killed outright, so no writer outlives its run.
    // The parent may already be gone between fork and prctl: then stop at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // Ignored signals stay ignored across exec; a child must get SIGPIPE back, and no blocked signal.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGPIPE, &deflt, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(error_fd, 2) < 0) ::_exit(127);
    int error = ENOENT;
    for (const std::string& path : candidates) {
        ::execve(path.c_str(), args, envp);
        // As execvp: a program found but not runnable is the error to report, not a later miss.
        if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            if (errno != EACCES) break;
        }
    }
    [[maybe_unused]] const ssize_t n = ::write(status_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw SystemError("empty command", EINVAL);

    const std::vector<std::string> candidates = program_candidates(argv[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = merged_environment(options);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // All our ends close on exec; the child gets its three standard handles by dup2 alone. The
    // status pipe carries the exec error back, and closes unread when the exec succeeds.
    int error_pipe[2] = {-1, -1};
    int status_pipe[2] = {-1, -1};
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) throw SystemError(std::strerror(errno), errno);
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_pair(error_pipe);
        throw SystemError(std::strerror(e), e);
    }
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        const int e = errno;
        close_pair(error_pipe);
        close_pair(status_pipe);
        throw SystemError(std::string("/dev/null: ") + std::strerror(e), e);
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(parent, null_fd, error_pipe[1], status_pipe[1], candidates, args.data(), envp.data());
    const int fork_error = errno;
    ::close(null_fd);
    ::close(error_pipe[1]);
    ::close(status_pipe[1]);
    if (pid < 0) {
        ::close(error_pipe[0]);
        ::close(status_pipe[0]);
        throw SystemError(argv[0] + ": " + std::strerror(fork_error), fork_error);
    }

    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(status_pipe[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(error_pipe[0]);
        throw SystemError(argv[0] + ": " + std::strerror(exec_error), exec_error);
    }
    return std::make_unique<PosixChild>(pid, error_pipe[0]);
}

}  // namespace hakowake::platform
