// Child processes without a shell or a console window: start from an argument list, read the
// error output, poll, kill at once, wait. Plain C++ so that the Windows half builds on its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hakowake::platform {

// The operating system refused a call; `code` is errno or GetLastError().
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

struct ChildOptions {
    // Added to (or replacing in) the parent's environment, for handing data to a fixed script.
    std::vector<std::pair<std::string, std::string>> extra_environment;
};

class ChildProcess {
public:
    // Starts argv[0] (a full path, or a name looked up on the search path) with the UTF-8 argument
    // list. Standard input and output are the null device; the error output comes through a pipe.
    // On Windows the child gets CREATE_NO_WINDOW. Throws SystemError when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const ChildOptions& options = {});

    virtual ~ChildProcess() = default;

    // Blocks until error output is available; returns the bytes read, 0 once the pipe has closed.
    virtual std::size_t read_error(char* buffer, std::size_t size) = 0;
    // The exit code when the child has ended, without waiting.
    virtual std::optional<int> try_wait() = 0;
    // Forced termination (SIGKILL, TerminateProcess); harmless when the child has already ended.
    virtual void kill() = 0;
    // Waits without a time limit and returns the exit code. A child killed by a signal gives -signal.
    virtual int wait() = 0;
};

// The Windows command line for an argument list, quoted so that CommandLineToArgvW and the
// C runtime give back exactly the same list. Pure; used by the Windows half and tested anywhere.
std::wstring windows_command_line(const std::vector<std::wstring>& argv);

}  // namespace hakowake::platform
