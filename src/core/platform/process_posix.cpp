#include "core/platform/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    for (const auto& [k, v] : options.extra_environment) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw SystemError("empty command", EINVAL);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError(std::strerror(errno), errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = merged_environment(options);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw SystemError(argv[0] + ": " + std::strerror(rc), rc);
    }
    return std::make_unique<PosixChild>(pid, fds[0]);
}

}  // namespace hakowake::platform
