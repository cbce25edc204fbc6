// hakowake-cli music: whole tracks onto CD folders, as the window's music mode does it.
#include <QFileInfo>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_options.h"
#include "app/cli_prerun.h"
#include "core/runs/output_folders.h"
#include "core/runs/run_driver.h"

namespace hakowake::cli {

int run_music_command(const QStringList& args) {
    const auto parsed = parse_arguments(command_spec(QStringLiteral("music")), args);
    if (const QString* refusal = std::get_if<QString>(&parsed))
        return print_error_line(QStringLiteral("エラー: ") + *refusal), EXIT_ERROR;
    const ParsedArguments& a = std::get<ParsedArguments>(parsed);
    RunRequest request;
    request.mode = RunMode::music;
    // Copied from the parsed arguments because check_files rewrites the list in place.
    request.files = a.operands;
    request.reorder = a.flag(QStringLiteral("--reorder"));
    const bool assume_yes = a.flag(QStringLiteral("--yes"));
    if (!check_files(request.files)) return EXIT_ERROR;

    TerminalChoices choices;
    choices.mode = RunMode::music;
    choices.assume_yes = assume_yes;
    choices.cancel_event = interrupt_event();
    // The && stops at an empty list, so no check runs and no question is asked when there is
    // nothing to process.
    const bool may_start =
        !request.files.isEmpty() && prepare_run(request.files, output_targets(request.files, true, false), choices);
    // Tested before may_start: Ctrl-C during the checks or at a question has to end with status
    // 130, not with the 1 of a refusal.
    if (interrupt_event()->is_set()) return print_line(QStringLiteral("中断しました。")), EXIT_CANCELLED;
    if (!may_start) {
        // Only the empty list still needs a message here; prepare_run explains its own refusals on
        // the terminal.
        if (request.files.isEmpty()) print_error_line(QStringLiteral("処理する音声ファイルが選択されていません。"));
        return EXIT_ERROR;
    }

    TerminalSink sink;
    return exit_status(run_request(request, sink, *interrupt_event()));
}

}  // namespace hakowake::cli
