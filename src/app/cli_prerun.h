// What hakowake-cli does before a run, as the window does before one: the checks of
// core/runs/prerun.h with the questions asked on the terminal; and the start-up sweep of stale
// temporary folders.
//
// Usage, in a command, after its arguments are read and before the run:
//     cli::TerminalChoices choices;
//     choices.mode = ...; choices.combine = ...; choices.skip_reencode = ...;
//     choices.cd_fill = ...; choices.assume_yes = <--yes given>;
//     if (!cli::prepare_run(files, output_targets(files, choices.mode == RunMode::music, choices.combine), choices))
//         return EXIT_ERROR;
// and once when the program starts: cli::start_sweep();
#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/housekeeping/housekeeping.h"
#include "core/housekeeping/previous_output.h"
#include "core/runs/prerun.h"

namespace hakowake::cli {

// The choices of the coming run, and whether every question is answered yes (--yes).
struct TerminalChoices : PrerunChoices {
    bool assume_yes = false;
};

// Where questions are shown and answered: standard error and standard input by default.
// `interactive` unset means: ask whether the input is a terminal.
struct Terminal {
    std::FILE* in = stdin;
    std::FILE* out = stderr;
    std::optional<bool> interactive;
};

// Shows the title and the text and asks yes/no, "no" by default: `assume_yes` answers yes without
// reading; without a terminal the answer is no; "y", "yes" or "はい" is yes, anything else no.
bool ask_yes_no(const QString& title, const QString& text, bool assume_yes, const Terminal& terminal = {});

// The questions and notices of the checks before a run, on the terminal.
Prompter terminal_prompter(bool assume_yes, const Terminal& terminal = {});

// The free-space check, then the clearing of earlier results for `targets`. True when the run may
// start; false when the user said no, a folder was refused, a transfer failed or a folder could
// not be examined (each explained on the terminal's output). `free_bytes` is replaceable for tests.
bool prepare_run(const QStringList& files, const std::vector<OutputTarget>& targets, const TerminalChoices& choices,
                 const Terminal& terminal = {}, const FreeBytesFunction& free_bytes = free_bytes_of);

// Starts removing stale temporary folders in the background; never waits and never reports.
void start_sweep();

}  // namespace hakowake::cli
