// The checks before a run, shared by the terminal and the window: the free-space estimate, then the
// clearing of earlier results of the same inputs. Questions and notices go through a Prompter that
// each front end implements (lines on the terminal, message boxes in the window).
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "core/cancel_event.h"
#include "core/housekeeping/housekeeping.h"
#include "core/housekeeping/previous_output.h"
#include "core/recording_rules.h"

namespace hakowake {

struct Prompter {
    // A yes/no question whose default answer is "no"; true means yes.
    std::function<bool(const QString& title, const QString& text)> ask;
    // A notice the user only acknowledges (a refusal, an error that stops the start).
    std::function<void(const QString& title, const QString& text)> tell;
};

// The choices of the coming run, as the window holds them.
struct PrerunChoices {
    RunMode mode = RunMode::reading;
    bool combine = false;                       // the joining option; a joined run needs more than one file too
    bool skip_reencode = false;                 // use audio inputs directly (reading mode only)
    bool cd_fill = false;                       // the gap-filling edition (reading mode only)
    bool daisy_book = false;                    // the talking book (reading mode only)
    const CancelEvent* cancel_event = nullptr;  // ends the probing of the inputs
};

// Title of the notice shown when a folder cannot even be examined.
extern const QString PRERUN_ERROR_TITLE;  // "確認できませんでした"

// The free-space check, then the clearing of earlier results for `targets`. True when the run may
// start; false when the user said no, a folder was refused, a transfer failed or a folder could not
// be examined (the last three told through `prompter.tell`). `free_bytes` and `trash` are
// replaceable for tests.
bool prepare_run(const QStringList& files, const std::vector<OutputTarget>& targets, const PrerunChoices& choices,
                 const Prompter& prompter, const FreeBytesFunction& free_bytes = free_bytes_of,
                 const TrashFunction& trash = send_to_recycle_bin);

}  // namespace hakowake
