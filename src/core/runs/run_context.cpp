/*
 * Gives a run its start time and sends its messages to the context's callbacks, stamping reports
 * with the seconds since the start.
 */
#include "core/runs/run_context.h"

#include <chrono>

#include "core/cd_pack.h"

namespace hakowake {

double steady_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RunFrame::RunFrame(RunContext context) : context_(std::move(context)) {
    // Filled in before the first reading, so now() and report() can call the clock without testing
    // it.
    if (!context_.clock) context_.clock = steady_clock_seconds;
    started_ = context_.clock();
}

double RunFrame::now() const { return context_.clock(); }

void RunFrame::report(const QString& message) const {
    if (!context_.report) return;
    context_.report({message, now() - started_});
}

QString report_line(const RunReport& report) {
    // A negative time marks a line without a time; 0.0 still gets the prefix.
    if (report.elapsed < 0.0) return report.text;
    return QStringLiteral("[経過 %1] ").arg(format_duration(report.elapsed)) + report.text;
}

ReportCallback RunFrame::reporter() const {
    return [this](const QString& message) { report(message); };
}

void RunFrame::progress(const Progress& step) const {
    if (context_.progress)
        context_.progress(step);
    else
        report(step.text);
}

ProgressCallback RunFrame::progress_reporter() const {
    // Captures this, so the frame must outlive the callback.
    return [this](const Progress& step) { progress(step); };
}

void RunFrame::check_cancelled() const { throw_if_cancelled(context_.cancel_event); }

}  // namespace hakowake
