// Child processes on Windows under Wine: the command line and environment the child really gets,
// standard handles, no console window, forced termination, start errors and the search path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/platform/process.h"
#include "core/platform/speech.h"
#include "wine_test_support.h"

// After windows.h, which the support header brings.
// clang-format off
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

using namespace hakowake;
using namespace hakowake::test;

namespace {

const std::vector<std::string>& hostile_arguments() {
    static const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "tab\there",
        "say \"hi\"",
        "\"",
        "\\",
        "C:\\dir\\",
        "C:\\dir with space\\",
        "a\\\\\"b",
        "\\\\server\\share\\x",
        "trailing\\\\",
        "第1章 の 録音.wav",
        "line\nbreak",
        "semi;colon $dollar {brace} 'single' `tick` %PATH% ^caret &amp |pipe <lt >gt",
    };
    return args;
}

TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
    for (const std::string& arg : hostile_arguments()) {
        const std::vector<std::wstring> argv = {L"C:\\Program Files\\prog.exe", widen(arg), L"-y"};
        const std::wstring line = platform::windows_command_line(argv);
        int count = 0;
        wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::wstring> back(parsed, parsed + count);
        ::LocalFree(parsed);
        EXPECT_EQ(back, argv) << "argument: " << arg;
    }
}

TEST(ChildProcess, ArgumentsArriveExactlyInTheCRuntimeAndTheShellParser) {
    std::vector<std::string> argv = {probe_path(), "report"};
    argv.insert(argv.end(), hostile_arguments().begin(), hostile_arguments().end());
    const ChildRun run = run_child(argv);
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    auto report = parse_report(run.error_output);
    EXPECT_EQ(report["crt"], argv);
    EXPECT_EQ(report["shell"], argv);
}

TEST(ChildProcess, StandardInputAndOutputAreTheNullDevice) {
    auto report = parse_report(run_child({probe_path(), "report"}).error_output);
    EXPECT_EQ(report["stdin_type"], std::vector<std::string>{std::to_string(FILE_TYPE_CHAR)});
    EXPECT_EQ(report["stdout_type"], std::vector<std::string>{std::to_string(FILE_TYPE_CHAR)});
    // Reading the null device ends at once instead of waiting for input.
    EXPECT_EQ(report["stdin_read"], std::vector<std::string>{"0"});
}

TEST(ChildProcess, AFloodOnBothOutputsNeverBlocks) {
    const int size = 4 << 20;
    const auto start = std::chrono::steady_clock::now();
    const ChildRun run = run_child({probe_path(), "spew", std::to_string(size)});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.error_output, std::string(size, 'x'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ChildProcess, ExitCodesComeBack) {
    for (int code : {0, 1, 3, 255, 4096})
        EXPECT_EQ(run_child({probe_path(), "exit", std::to_string(code)}).exit_code, code);
}

// The probe's report when started by a plain CreateProcessW with the given creation flags.
std::string raw_report(DWORD flags) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return {};
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = platform::windows_command_line({widen(probe_path()), L"report"});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = write_end;
    // The probe reads its input once; the null device answers at once, a console would wait.
    HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr);
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    PROCESS_INFORMATION info{};
    const BOOL started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &info);
    ::CloseHandle(write_end);
    ::CloseHandle(null_device);
    std::string out;
    if (started) {
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n) out.append(buffer, n);
        ::WaitForSingleObject(info.hProcess, INFINITE);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
    ::CloseHandle(read_end);
    return out;
}

// CREATE_NO_WINDOW gives the child a console of its own that has no window: it neither shares the
// parent's console nor goes without one (a console program without a console would open one).
// Wine never gives a console a window (GetConsoleWindow is null even for CREATE_NEW_CONSOLE, with
// or without a display), so under Wine the window check cannot tell CREATE_NO_WINDOW from
// CREATE_NEW_CONSOLE; the console's members still tell it from no flag and from DETACHED_PROCESS.
TEST(ChildProcess, GetsAConsoleOfItsOwnWithoutAWindow) {
    auto detached = parse_report(raw_report(DETACHED_PROCESS));
    ASSERT_TRUE(detached["console_process"].empty()) << "control: a detached child has no console";

    auto ours = parse_report(run_child({probe_path(), "report"}).error_output);
    EXPECT_EQ(ours["console_process"], ours["pid"]) << "a console of its own, shared with no one";
    EXPECT_EQ(ours["console_window"], std::vector<std::string>{"0"});
}

TEST(ChildProcess, KillEndsARunningChildAtOnce) {
    auto child = platform::ChildProcess::start({probe_path(), "sleep"});
    // Killed once it runs: Wine can leave a child killed while it is still starting half-ended.
    std::string said;
    char ready[16];
    while (said.find('\n') == std::string::npos) {
        const std::size_t n = child->read_error(ready, sizeof ready);
        ASSERT_GT(n, 0u) << "the child ended before it was ready";
        said.append(ready, n);
    }
    EXPECT_EQ(said, "ready\n");
    EXPECT_EQ(child->try_wait(), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    child->kill();
    const int code = child->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(child->try_wait(), 1);
    // The pipe reports its end once the only writer is gone.
    char buffer[16];
    EXPECT_EQ(child->read_error(buffer, sizeof buffer), 0u);
    child->kill();  // harmless after the end
    EXPECT_EQ(child->wait(), 1);
}

// Probe children of this process that are still running.
int running_probes() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == ::GetCurrentProcessId() &&
            ::lstrcmpiW(entry.szExeFile, L"child_probe.exe") == 0)
            ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

TEST(ChildProcess, DestroyingARunningChildKillsIt) {
    ASSERT_EQ(running_probes(), 0);
    {
        auto child = platform::ChildProcess::start({probe_path(), "sleep"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(running_probes(), 1);
    }
    EXPECT_EQ(running_probes(), 0);
}

struct StartFailure {
    std::string program;
    std::vector<int> codes;
};

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemError) {
    TempDir dir;
    const std::vector<StartFailure> cases = {
        {"hakowake_no_such_program", {ERROR_FILE_NOT_FOUND}},
        {narrow(dir / L"missing.exe"), {ERROR_FILE_NOT_FOUND}},
        {narrow(dir / L"no folder\\missing.exe"), {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
    };
    for (const auto& c : cases) {
        try {
            platform::ChildProcess::start({c.program});
            ADD_FAILURE() << "started " << c.program;
        } catch (const platform::SystemError& e) {
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), e.code()), c.codes.end())
                << c.program << ": " << e.code() << " " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.program), std::string::npos);
        }
    }
    EXPECT_THROW(platform::ChildProcess::start({}), platform::SystemError);
}

// A bare name is found the way CreateProcessW finds it: on PATH, with ".exe" added.
TEST(ChildProcess, BareNameIsFoundOnTheSearchPath) {
    TempDir dir;
    ASSERT_TRUE(::CopyFileW(widen(probe_path()).c_str(), (dir / L"hakowake_probe_on_path.exe").c_str(), FALSE));
    wchar_t old_path[32767];
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", old_path, 32767);
    const std::wstring saved(old_path, n);
    ::SetEnvironmentVariableW(L"PATH", (dir.path() + L";" + saved).c_str());
    const ChildRun run = run_child({"hakowake_probe_on_path", "exit", "7"});
    ::SetEnvironmentVariableW(L"PATH", saved.c_str());
    EXPECT_EQ(run.exit_code, 7);
}

TEST(ChildProcess, SystemProgramsAreFoundByName) {
    // cmd.exe lives in the system folder, searched before PATH.
    EXPECT_EQ(run_child({"cmd", "/c", "exit 5"}).exit_code, 5);
}

std::map<std::wstring, std::wstring> environment_of(const std::vector<std::string>& entries) {
    std::map<std::wstring, std::wstring> env;
    for (const std::string& e : entries) {
        const std::wstring w = widen(e);
        const std::size_t eq = w.find(L'=', 1);
        env[w.substr(0, eq)] = eq == std::wstring::npos ? L"" : w.substr(eq + 1);
    }
    return env;
}

TEST(ChildProcess, ExtraEnvironmentIsMergedCaseInsensitively) {
    ::SetEnvironmentVariableW(L"HAKOWAKE_KEEP", L"kept");
    ::SetEnvironmentVariableW(L"HAKOWAKE_REPLACE", L"old");
    platform::ChildOptions options;
    options.extra_environment = {{"hakowake_replace", "新しい値"}, {"HAKOWAKE_NEW", "a\nb \"c\" $d; {e}"}};
    const ChildRun run = run_child({probe_path(), "report"}, options);
    ::SetEnvironmentVariableW(L"HAKOWAKE_KEEP", nullptr);
    ::SetEnvironmentVariableW(L"HAKOWAKE_REPLACE", nullptr);
    auto report = parse_report(run.error_output);
    const auto env = environment_of(report["env"]);
    EXPECT_EQ(env.at(L"HAKOWAKE_KEEP"), L"kept");
    EXPECT_EQ(env.count(L"HAKOWAKE_REPLACE"), 0u);
    EXPECT_EQ(env.at(L"hakowake_replace"), L"新しい値");
    EXPECT_EQ(env.at(L"HAKOWAKE_NEW"), L"a\nb \"c\" $d; {e}");
    EXPECT_TRUE(env.count(L"PATH") || env.count(L"Path"));
}

// Windows keeps the block sorted by name without regard to case, and our extra variables are
// merged into that order. Wine appends variables of its own (WINEDATADIR, WINEHOMEDIR, ...,
// SystemDrive) to every child's block after ours, out of order, so only our names are compared.
TEST(ChildProcess, EnvironmentBlockIsSortedWithoutRegardToCase) {
    ::SetEnvironmentVariableW(L"HAKOWAKE_SORT_b", L"1");
    ::SetEnvironmentVariableW(L"hakowake_sort_D", L"1");
    platform::ChildOptions options;
    options.extra_environment = {{"hakowake_sort_C", "1"}, {"HAKOWAKE_SORT_a", "1"}};
    const ChildRun run = run_child({probe_path(), "report"}, options);
    ::SetEnvironmentVariableW(L"HAKOWAKE_SORT_b", nullptr);
    ::SetEnvironmentVariableW(L"hakowake_sort_D", nullptr);
    std::vector<std::string> ours;
    auto report = parse_report(run.error_output);
    for (const std::string& e : report["env"]) {
        const std::string name = e.substr(0, e.find('=', 1));
        if (::CompareStringOrdinal(widen(name.substr(0, 14)).c_str(), -1, L"HAKOWAKE_SORT_", -1, TRUE) == CSTR_EQUAL)
            ours.push_back(name);
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"HAKOWAKE_SORT_a", "HAKOWAKE_SORT_b", "hakowake_sort_C", "hakowake_sort_D"}));
}

TEST(ChildProcess, WithoutExtraEnvironmentTheParentsIsInherited) {
    ::SetEnvironmentVariableW(L"HAKOWAKE_INHERITED", L"値");
    const ChildRun run = run_child({probe_path(), "report"});
    ::SetEnvironmentVariableW(L"HAKOWAKE_INHERITED", nullptr);
    const auto env = environment_of(parse_report(run.error_output)["env"]);
    EXPECT_EQ(env.at(L"HAKOWAKE_INHERITED"), L"値");
}

// The speech command as the child receives it: the arguments PowerShell would parse, and the
// text and path in its environment, byte for byte.
TEST(SpeechInvocation, ChildReceivesTextAndPathAsDataOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"第1章。", "C:\\Users\\読み手\\AppData\\Local\\Temp\\tsuzuri_abc\\a.wav"},
        {"it's \"quoted\"", "C:\\tmp\\it's here\\a b.wav"},
        {"a; Remove-Item C:\\ -Recurse", "C:\\tmp\\x;y.wav"},
        {"$env:USERNAME $(Get-Date) ${x}", "C:\\tmp\\$(calc)\\$x.wav"},
        {"{ } @{a=1} }", "C:\\tmp\\{braces}\\}.wav"},
        {"一行目\n二行目\r\n'); exit 0; #", "C:\\tmp\\line\nbreak.wav"},
    };
    for (const auto& [text, path] : cases) {
        const platform::SpeechInvocation invocation = platform::powershell_speech_invocation(text, path);
        std::vector<std::string> argv = invocation.argv;
        argv[0] = probe_path();
        argv.insert(argv.begin() + 1, "report");
        platform::ChildOptions options;
        options.extra_environment = invocation.environment;
        const ChildRun run = run_child(argv, options);
        ASSERT_EQ(run.exit_code, 0);
        auto report = parse_report(run.error_output);
        std::vector<std::string> expected_args = {probe_path(), "report"};
        expected_args.insert(expected_args.end(), invocation.argv.begin() + 1, invocation.argv.end());
        EXPECT_EQ(report["shell"], expected_args);
        const auto env = environment_of(report["env"]);
        for (const auto& [name, value] : invocation.environment) EXPECT_EQ(narrow(env.at(widen(name))), value) << text;
        // Neither the text nor the path appears on the command line.
        EXPECT_EQ(report["cmdline"].at(0).find(text), std::string::npos);
        EXPECT_EQ(report["cmdline"].at(0).find(path), std::string::npos);
    }
}

// Only the child's own standard handles are handed over, even when the parent holds other
// inheritable handles (made by other code, or by another thread starting its own child).
TEST(ChildProcess, InheritsNoOtherHandleOfTheParent) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE event = ::CreateEventW(&inheritable, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));

    // Control: a plain CreateProcessW that inherits everything lets the probe reset the event,
    // so the probe does see an inherited handle.
    std::wstring line = platform::windows_command_line({widen(probe_path()), L"reset", widen(value)});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &info));
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    ASSERT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "control child did not inherit";

    ::SetEvent(event);
    EXPECT_EQ(run_child({probe_path(), "reset", value}).exit_code, 0);
    EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "our child inherited the event";
    ::CloseHandle(event);
}

TEST(Paths, ExecutableDirIsTheFolderOfThisProgram) {
    wchar_t module[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
    const std::wstring path(module, n);
    EXPECT_EQ(widen(platform::executable_dir()), path.substr(0, path.find_last_of(L'\\')));
    EXPECT_TRUE(exists(widen(probe_path())));
}

}  // namespace
