/*
 * Decides whether a run may start. The space question comes before any clearing, so a "no" there
 * leaves earlier results untouched.
 */
#include "core/runs/prerun.h"

#include "core/errors.h"

namespace hakowake {

const QString PRERUN_ERROR_TITLE = QStringLiteral("確認できませんでした");

bool prepare_run(const QStringList& files, const std::vector<OutputTarget>& targets, const PrerunChoices& choices,
                 const Prompter& prompter, const FreeBytesFunction& free_bytes, const TrashFunction& trash) {
    const auto ask = [&](const QString& title, const QString& text) {
        // Without an ask callback every question counts as answered "no".
        return prompter.ask && prompter.ask(title, text);
    };
    const auto tell = [&](const QString& title, const QString& text) {
        if (prompter.tell) prompter.tell(title, text);
    };
    // Stands outside the try block, so whatever it throws reaches the caller instead of becoming a
    // notice.
    const std::vector<Shortfall> shortfalls =
        check_free_space(files, choices.mode == RunMode::music, choices.combine, choices.skip_reencode, choices.cd_fill,
                         choices.daisy_book, free_bytes, choices.cancel_event);
    if (!shortfalls.empty() && !ask(SHORTFALL_TITLE, shortfall_question(shortfalls))) return false;
    try {
        const auto confirm = [&](const QStringList& folders) {
            return ask(TRASH_QUESTION_TITLE, trash_question(folders));
        };
        return prepare_output_dirs(targets, confirm, trash);
    } catch (const PreviousOutputError& e) {
        tell(REFUSAL_TITLE, e.message());
    } catch (const OsError& e) {
        tell(PRERUN_ERROR_TITLE, e.message());
    }
    // Reached only after a caught error has been passed to tell; a plain "no" to the clearing
    // comes back through prepare_output_dirs.
    return false;
}

}  // namespace hakowake
