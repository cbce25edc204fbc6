// A child for the process tests: tells its parent, through its error output, what it received
// (command line, arguments as the C runtime and as CommandLineToArgvW split them, environment,
// standard handles, console window), or sleeps, exits, writes a flood or touches an inherited
// handle.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Values may hold line breaks and anything else, so each travels as hexadecimal UTF-8.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

void write_all(HANDLE h, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) return;
        done += n;
    }
}

void line(std::string& out, const std::string& key, const std::wstring& value) {
    out += key + "\t" + hex(utf8(value)) + "\n";
}

int report(int argc, wchar_t** argv) {
    std::string out;
    line(out, "pid", std::to_wstring(::GetCurrentProcessId()));
    line(out, "cmdline", ::GetCommandLineW());
    for (int i = 0; i < argc; ++i) line(out, "crt", argv[i]);
    int count = 0;
    if (wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) line(out, "shell", shell[i]);
        ::LocalFree(shell);
    }
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) line(out, "env", p);
        ::FreeEnvironmentStringsW(block);
    }
    line(out, "console_window", ::GetConsoleWindow() ? L"1" : L"0");
    // The processes attached to our console: the parent is among them when we share its console.
    DWORD processes[64];
    const DWORD attached = ::GetConsoleProcessList(processes, 64);
    for (DWORD i = 0; i < attached && i < 64; ++i) line(out, "console_process", std::to_wstring(processes[i]));
    line(out, "console_attached", std::to_wstring(attached));
    line(out, "stdin_type", std::to_wstring(::GetFileType(::GetStdHandle(STD_INPUT_HANDLE))));
    line(out, "stdout_type", std::to_wstring(::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE))));
    char byte = 0;
    DWORD got = 0;
    const BOOL read_ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    line(out, "stdin_read", read_ok ? std::to_wstring(got) : L"error");
    write_all(::GetStdHandle(STD_ERROR_HANDLE), out);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"report";
    if (mode == L"sleep") {
        // Said once the child runs its own code, so that a parent can act on a child fully started.
        write_all(::GetStdHandle(STD_ERROR_HANDLE), "ready\n");
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
    if (mode == L"spew" && argc > 2) {
        // More than any pipe buffer on both outputs: a parent that stops reading would hang us.
        const std::string block(static_cast<std::size_t>(_wtoi(argv[2])), 'x');
        write_all(::GetStdHandle(STD_OUTPUT_HANDLE), block);
        write_all(::GetStdHandle(STD_ERROR_HANDLE), block);
        return 0;
    }
    if (mode == L"reset" && argc > 2) {
        // Resets the parent's event if, and only if, that handle value was inherited: a value that
        // happens to name something else here cannot touch the parent's event.
        const auto value = static_cast<std::uintptr_t>(_wcstoui64(argv[2], nullptr, 10));
        ::ResetEvent(reinterpret_cast<HANDLE>(value));
        return 0;
    }
    return report(argc, argv);
}
