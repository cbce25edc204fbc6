// Own headers first: windows.h defines macros that would clash with names declared there.
#include <algorithm>
#include <cwchar>
#include <utility>

#include "core/platform/process.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {
namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    ~Handle() {
        if (h_) ::CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

[[noreturn]] void throw_last_error(const std::string& what) {
    const DWORD code = ::GetLastError();
    throw SystemError(what + ": " + win::error_text(code), static_cast<int>(code));
}

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE error_read) : process_(process), error_read_(error_read) {}
    ~WindowsChild() override {
        if (!exit_code_) {
            kill();
            wait();
        }
    }

    std::size_t read_error(char* buffer, std::size_t size) override {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        // A broken pipe (every writer gone) and any other failure both end the stream.
        if (!::ReadFile(error_read_.get(), buffer, want, &n, nullptr)) return 0;
        return n;
    }

    std::optional<int> try_wait() override {
        if (!exit_code_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) exit_code_ = exit_code();
        return exit_code_;
    }

    void kill() override {
        // Fails with access denied once the child has ended, which is what we want anyway.
        if (!exit_code_) ::TerminateProcess(process_.get(), kKilledExitCode);
    }

    int wait() override {
        if (!exit_code_) {
            ::WaitForSingleObject(process_.get(), INFINITE);
            exit_code_ = exit_code();
        }
        return *exit_code_;
    }

    static constexpr UINT kKilledExitCode = 1;

private:
    int exit_code() const {
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
        return static_cast<int>(code);
    }

    Handle process_;
    Handle error_read_;
    std::optional<int> exit_code_;
};

bool same_name(const std::wstring& a, const std::wstring& b) {
    // Environment names compare without regard to case, as Windows itself does.
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The parent's environment with the extra variables added or replaced, as a Unicode block sorted
// by name the way Windows keeps it. Entries such as "=C:=C:\dir" (the per-drive current folders)
// have names starting with "=" and are kept.
std::wstring environment_block(const ChildOptions& options) {
    std::vector<std::pair<std::wstring, std::wstring>> extra;
    for (const auto& [key, value] : options.extra_environment) extra.emplace_back(win::widen(key), win::widen(value));

    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            const std::wstring entry(p);
            const std::size_t eq = entry.find(L'=', 1);
            const std::wstring name = entry.substr(0, eq);
            const bool replaced =
                std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return same_name(kv.first, name); });
            if (!replaced) entries.push_back(entry);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [key, value] : extra) entries.push_back(key + L"=" + value);

    auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
    std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = name_of(a);
        const std::wstring nb = name_of(b);
        return ::CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(), static_cast<int>(nb.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });

    std::wstring result;
    for (const std::wstring& entry : entries) {
        result += entry;
        result += L'\0';
    }
    if (entries.empty()) result += L'\0';
    result += L'\0';
    return result;
}

// The attribute list that limits what the child inherits to the handles named in it.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
            throw_last_error("InitializeProcThreadAttributeList");
        initialized_ = true;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            throw_last_error("UpdateProcThreadAttribute");
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (initialized_) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points into it
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialized_ = false;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw SystemError("empty command", ERROR_INVALID_PARAMETER);

    std::vector<std::wstring> wide_argv;
    for (const std::string& a : argv) wide_argv.push_back(win::widen(a));
    std::wstring command_line = windows_command_line(wide_argv);

    // Our ends are created not inheritable; only the child's ends are marked inheritable, and the
    // handle list hands exactly those to this child and no other handle of ours.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device) throw_last_error("NUL");
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) throw_last_error("CreatePipe");
    Handle error_read(read_end);
    Handle error_write(write_end);
    if (!::SetHandleInformation(error_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        throw_last_error("SetHandleInformation");

    InheritList inherit({null_device.get(), error_write.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = error_write.get();
    startup.lpAttributeList = inherit.get();

    std::wstring environment;
    if (!options.extra_environment.empty()) environment = environment_block(options);

    // No application name: CreateProcessW then finds a bare program name the way it always does
    // (the program's folder, the current folder, the system folders, then PATH) and adds ".exe".
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                          environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &info))
        throw_last_error(argv[0]);
    ::CloseHandle(info.hThread);
    // Our copy of the child's end closes on return, or the pipe would never report its end.
    return std::make_unique<WindowsChild>(info.hProcess, error_read.release());
}

}  // namespace hakowake::platform
