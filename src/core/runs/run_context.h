// What every reading run carries through its stages: the report callback (lines for the log), the
// progress callback, the cancel event, a monotonic clock that tests can replace, and the folder under
// which the temporary folder is made; the frame over it that prefixes reports with the elapsed time.
#pragma once

#include <QString>
#include <functional>

#include "core/audio/finishing.h"
#include "core/cancel_event.h"

namespace hakowake {

// Seconds on a clock that never goes back; only differences are used.
using MonotonicClock = std::function<double()>;
double steady_clock_seconds();

// A step of progress for the status line and the bar: its text, and the percentage done where
// one is known (-1: not known).
struct Progress {
    QString text;
    int percent = -1;
};
using ProgressCallback = std::function<void(const Progress&)>;

// One line of a run's report: its text and, for a step of the run itself, the seconds since the run
// began (negative: none). The log shows the time before the text; the status line the text alone.
struct RunReport {
    QString text;
    double elapsed = -1.0;
};
using RunReportCallback = std::function<void(const RunReport&)>;

// The report as a log line: "[経過 {elapsed}] " + text, or the text alone.
QString report_line(const RunReport& report);

struct RunContext {
    RunReportCallback report;                   // any thread; empty: reports go nowhere
    ProgressCallback progress;                  // any thread; empty: progress goes to `report` as lines
    const CancelEvent* cancel_event = nullptr;  // null: never cancelled
    MonotonicClock clock;                       // empty: the steady clock
    QString temp_root;                          // empty: the system temporary folder
};

// The run frame over a context: the start time, reports that carry the time since it, the check
// between stages. One frame serves every run, music and reading alike.
class RunFrame {
public:
    explicit RunFrame(RunContext context);
    void report(const QString& message) const;
    // report() as a callback for the stages and the pool threads; valid while the frame lives.
    ReportCallback reporter() const;
    // A step of progress: to the context's progress callback, or else reported as a line.
    void progress(const Progress& step) const;
    ProgressCallback progress_reporter() const;
    void check_cancelled() const;
    const CancelEvent* cancel_event() const { return context_.cancel_event; }
    double now() const;
    const RunContext& context() const { return context_; }

private:
    RunContext context_;
    double started_;
};

}  // namespace hakowake
