// What the sub-commands of hakowake-cli share: UTF-8 output that any thread may write, the
// cancel event that Ctrl-C sets, and the run-result lines the window's log shows too.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "core/cancel_event.h"
#include "core/runs/run_driver.h"

namespace hakowake::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_PARTIAL = 2;
constexpr int EXIT_CANCELLED = 130;

// Writes one line (UTF-8, "\n") to standard output; safe from any thread.
void print_line(const QString& line);
// Writes one line to standard error.
void print_error_line(const QString& line);

// The process-wide cancel event; Ctrl-C (SIGINT, SIGTERM, SIGHUP; the console's Ctrl-C and close on
// Windows) sets it, and so does a line that cannot be written (a closed pipe or terminal).
CancelEvent* interrupt_event();
// The arguments after the program's name. On Linux every byte survives: a name that is not UTF-8
// comes through from_native_bytes (core/fs_util.h), so that it still opens the same file.
QStringList command_line_arguments(int argc, char** argv);

// Checks the selected files (core/inputs.h): prints the warnings, and on a file that cannot be used
// its error line; `files` becomes the absolute paths, each file once. False when the run must not start.
bool check_files(QStringList& files);
void install_interrupt_handler();

// Whether an error's whole technical detail is printed (--verbose); otherwise a line says how to
// see it.
void set_verbose(bool on);
bool verbose();

// The run driver's messages on the terminal: lines on standard output, error lines and, with
// --verbose, their detail on standard error; progress steps as lines of their own.
class TerminalSink : public LineSink {
public:
    void put(const LogMessage& message) override;

private:
    bool detail_mentioned_ = false;  // since the last error line
};

// 0 success, 2 partial, 130 cancelled, 1 error.
int exit_status(Outcome outcome);

// Runs `run`, turning its outcome into output lines and an exit status: ProcessCancelled prints
// "中断しました。" (130); any other error prints the two error lines (1).
int run_reporting_errors(const std::function<void()>& run);

}  // namespace hakowake::cli
