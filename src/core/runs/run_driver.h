// The run control's sequencing without any widget, shared by the window and hakowake-cli: which
// run a request makes (one by one, joined, music), the lines around it ("--- name ---" headers,
// "[name] " prefixes, output folders, burning advice, review and warning lines, error lines) and
// the outcome.
#pragma once

#include <QString>
#include <QStringList>

#include "core/cancel_event.h"
#include "core/platform/cpu_guard.h"
#include "core/recording_rules.h"
#include "core/runs/reading_options.h"

namespace hakowake {

struct RunRequest {
    RunMode mode = RunMode::reading;
    QStringList files;     // in the user's order
    bool combine = false;  // join the recordings (reading mode, more than one file)
    bool reorder = false;  // music mode: reorder to use few CDs
    ReadingOptions reading;
};

enum class Outcome { success, partial, cancelled, error };
// "success", "partial", "cancelled", "error".
QString outcome_value(Outcome outcome);

// One message of a run; the texts are the user's, the kind and percentage are data. A `detail`
// line is part of an error's whole technical text, after its error lines: for those who help (a
// window keeps it in its log, a terminal shows it when asked to).
struct LogMessage {
    enum class Kind { line, progress, detail };
    Kind kind = Kind::line;
    QString text;           // a log line, or the progress text for the status line
    int percent = -1;       // progress only: the percentage done, -1 when not known
    bool is_error = false;  // a line of the two error lines (a terminal shows them on standard error)
    QString source;         // progress only: "[name] " of the input it belongs to, or empty
};

// What became of one input of a run, for a summary that outlasts the log: each recording of a
// one-by-one run, the whole of a joined run or of a music run.
struct InputSummary {
    enum class State { done, warnings, failed, cancelled };
    QString name;       // the file name, or the names joined for a joined run
    QStringList paths;  // the input files it covers
    State state = State::done;
    QStringList notes;  // what to check (warnings), or the cause of the failure
    QString output_dir;
    QString next_step;  // what to do next, one sentence
};

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void put(const LogMessage& message) = 0;  // from any thread
    virtual void output_dir(const QString&) {}        // the output folder of a successful result
    virtual void input_done(const InputSummary&) {}   // once per input, after its lines
};

// Runs the request on the calling thread and returns its outcome; every error becomes lines. A set
// `prioritize_speed` query replaces the request's own choice (the window's live check button).
Outcome run_request(const RunRequest& request, LineSink& sink, const CancelEvent& cancel_event,
                    platform::SpeedQuery prioritize_speed = {});

}  // namespace hakowake
