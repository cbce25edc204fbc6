// The run control's sequencing without any widget, shared by the window and hakowake-cli: which
// run a request makes (one by one, joined, music), the lines around it ("--- name ---" headers,
// "[name] " prefixes, output folders, burning advice, review and warning lines, error lines) and
// the outcome.
#pragma once

#include <QString>
#include <QStringList>

#include "core/cancel_event.h"
#include "core/platform/cpu_guard.h"
#include "core/runs/reading_options.h"

namespace hakowake {

enum class RunMode { reading, music };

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

// One message of a run; the texts are the user's, the kind and percentage are data.
struct LogMessage {
    enum class Kind { line, progress };
    Kind kind = Kind::line;
    QString text;           // a log line, or the cleaned progress text for the status line
    int percent = -1;       // progress only: the first "NN%" of the text, -1 without one
    bool is_error = false;  // a line of the two error lines (a terminal shows them on standard error)
};

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void put(const LogMessage& message) = 0;  // from any thread
    virtual void output_dir(const QString&) {}        // the output folder of a successful result
};

// Runs the request on the calling thread and returns its outcome; every error becomes lines. A set
// `prioritize_speed` query replaces the request's own choice (the window's live check button).
Outcome run_request(const RunRequest& request, LineSink& sink, const CancelEvent& cancel_event,
                    platform::SpeedQuery prioritize_speed = {});

// Removes up to two leading "[…]" groups (and the blanks after each) from a report line.
QString clean_progress_text(const QString& text);

// The first "NN%" of a text as a number, -1 without one.
int progress_percent(const QString& text);

}  // namespace hakowake
