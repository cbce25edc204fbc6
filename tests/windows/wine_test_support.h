// Shared helpers of the Windows test programs: temporary folders, the probe child and its report.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "core/platform/paths.h"
#include "core/platform/process.h"
#include "core/platform/windows_text.h"

namespace hakowake::test {

using platform::win::narrow;
using platform::win::widen;

// A fresh folder under %TEMP%, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        for (unsigned i = ::GetTickCount();; ++i) {
            path_ = std::wstring(base) + L"hakowake_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                    std::to_wstring(i);
            if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
        }
    }
    ~TempDir() { remove(path_); }
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

    static void remove(const std::wstring& path) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            WIN32_FIND_DATAW data;
            HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    const std::wstring name = data.cFileName;
                    if (name != L"." && name != L"..") remove(path + L"\\" + name);
                } while (::FindNextFileW(find, &data));
                ::FindClose(find);
            }
            ::RemoveDirectoryW(path.c_str());
        } else {
            ::DeleteFileW(path.c_str());
        }
    }

private:
    std::wstring path_;
};

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline void write_file(const std::wstring& path, const std::string& content) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    ::CloseHandle(h);
}

// The probe child built beside the test programs.
inline std::string probe_path() { return platform::executable_dir() + "\\child_probe.exe"; }

struct ChildRun {
    int exit_code = 0;
    std::string error_output;
};

// Runs a child to its end, reading its whole error output, as the runner does.
inline ChildRun run_child(const std::vector<std::string>& argv, const platform::ChildOptions& options = {}) {
    auto child = platform::ChildProcess::start(argv, options);
    ChildRun run;
    char buffer[65536];
    for (;;) {
        const std::size_t n = child->read_error(buffer, sizeof buffer);
        if (n == 0) break;
        run.error_output.append(buffer, n);
    }
    run.exit_code = child->wait();
    return run;
}

inline std::string unhex(const std::string& text) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    return out;
}

// The probe's report: every key with its values in order, decoded to UTF-8.
inline std::map<std::string, std::vector<std::string>> parse_report(const std::string& report) {
    std::map<std::string, std::vector<std::string>> items;
    std::size_t at = 0;
    while (at < report.size()) {
        const std::size_t end = report.find('\n', at);
        const std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) items[line.substr(0, tab)].push_back(unhex(line.substr(tab + 1)));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return items;
}

}  // namespace hakowake::test
