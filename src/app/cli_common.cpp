#include "app/cli_common.h"

#include <QCoreApplication>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "core/errors.h"
#include "core/failure_text.h"
#include "core/fs_util.h"
#include "core/inputs.h"
#include "core/run_messages.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace hakowake::cli {
namespace {

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

CancelEvent g_interrupt;

void write_line(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(output_mutex());
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream) ==
                             static_cast<std::size_t>(bytes.size()) &&
                         std::fflush(stream) == 0;
    // Nobody reads us any more (a closed pipe, a closed terminal): the run stops as on Ctrl-C
    // rather than working on unseen, and cleans up on its way out.
    if (!written) g_interrupt.set();
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        g_interrupt.set();
        return TRUE;
    }
    return FALSE;
}
#else
extern "C" void on_signal(int) { g_interrupt.set(); }
#endif

}  // namespace

void print_line(const QString& line) { write_line(stdout, line); }
void print_error_line(const QString& line) { write_line(stderr, line); }

namespace {
std::atomic<bool> g_verbose{false};

const QString& detail_hint() {
    static const QString hint = QStringLiteral("  (詳しい内容は --verbose をつけて実行すると表示されます)");
    return hint;
}

// The detail of an error: every line with --verbose, else the one line that says how to see them.
void print_detail(const QStringList& lines) {
    if (lines.isEmpty()) return;
    if (!verbose()) {
        print_error_line(detail_hint());
        return;
    }
    for (const QString& line : lines) print_error_line(QStringLiteral("  ") + line);
}
}  // namespace

void set_verbose(bool on) { g_verbose = on; }
bool verbose() { return g_verbose; }

void TerminalSink::put(const LogMessage& message) {
    if (message.kind == LogMessage::Kind::detail) {
        if (verbose()) {
            print_error_line(message.text);
        } else if (!detail_mentioned_) {
            print_error_line(detail_hint());
            detail_mentioned_ = true;
        }
        return;
    }
    if (message.is_error) detail_mentioned_ = false;
    // A progress step is a line of its own on a terminal; the status texts made from report
    // lines repeat those lines and are left out.
    if (message.kind == LogMessage::Kind::progress) {
        if (message.percent >= 0) print_line(message.source + message.text);
        return;
    }
    if (message.is_error)
        print_error_line(message.text);
    else
        print_line(message.text);
}

int exit_status(Outcome outcome) {
    switch (outcome) {
        case Outcome::success:
            return EXIT_OK;
        case Outcome::partial:
            return EXIT_PARTIAL;
        case Outcome::cancelled:
            return EXIT_CANCELLED;
        case Outcome::error:
            return EXIT_ERROR;
    }
    return EXIT_ERROR;
}

CancelEvent* interrupt_event() { return &g_interrupt; }

bool check_files(QStringList& files) {
    try {
        const CheckedInputs checked = check_input_files(files);
        for (const QString& w : checked.warnings) print_line(QStringLiteral("警告: ") + w);
        files = checked.files;
        return true;
    } catch (const HakowakeError& e) {
        print_error_line(QStringLiteral("エラー: ") + e.message());
        return false;
    }
}

QStringList command_line_arguments(int argc, char** argv) {
#ifdef _WIN32
    // Windows hands Qt the wide command line; argv is in the local code page.
    (void)argc;
    (void)argv;
    return QCoreApplication::arguments().mid(1);
#else
    // The bytes as given: a file name that is not UTF-8 must still reach the file.
    QStringList args;
    for (int i = 1; i < argc; ++i) args << from_native_bytes(QByteArray(argv[i]));
    return args;
#endif
}

void install_interrupt_handler() {
    static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from a signal handler");
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal is a request to stop, as Ctrl-C is.
    sigaction(SIGHUP, &action, nullptr);
    // A write to a closed pipe fails with EPIPE instead of ending the process on the spot.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

int run_reporting_errors(const std::function<void()>& run) {
    try {
        run();
        return EXIT_OK;
    } catch (const ProcessCancelled&) {
        print_line(QStringLiteral("中断しました。"));
        return EXIT_CANCELLED;
    } catch (const HakowakeError& e) {
        // A failure raised on top of another keeps the technical reason on a line of its own.
        const QString detail = error_detail(e);
        const QString message = detail.isEmpty() ? e.message() : e.message() + QStringLiteral("\n詳細: ") + detail;
        for (const QString& line : error_lines(message, {}, current_error_kind())) print_error_line(line);
        print_detail(error_detail_lines(message));
    } catch (...) {
        for (const QString& line : error_lines(current_exception_message())) print_error_line(line);
    }
    return EXIT_ERROR;
}

}  // namespace hakowake::cli
