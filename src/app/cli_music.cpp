// hakowake-cli music: whole tracks onto CD folders, as the window's music mode does it.
#include <QFileInfo>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_prerun.h"
#include "core/pipeline.h"
#include "core/runs/run_driver.h"

namespace hakowake::cli {

int run_music_command(const QStringList& args) {
    RunRequest request;
    request.mode = RunMode::music;
    bool assume_yes = false;
    bool options_done = false;
    for (const QString& a : args) {
        if (options_done || !a.startsWith(QStringLiteral("--")))
            request.files << a;
        else if (a == QStringLiteral("--"))
            options_done = true;  // everything after it is a file, even "--reorder"
        else if (a == QStringLiteral("--reorder"))
            request.reorder = true;
        else if (a == QStringLiteral("--yes"))
            assume_yes = true;
        else
            return print_error_line(QStringLiteral("不明なオプションです: %1").arg(a)), EXIT_ERROR;
    }
    if (!check_files(request.files)) return EXIT_ERROR;

    PrerunChoices choices;
    choices.music_mode = true;
    choices.assume_yes = assume_yes;
    choices.cancel_event = interrupt_event();
    const bool may_start =
        !request.files.isEmpty() && prepare_run(request.files, output_targets(request.files, true, false), choices);
    if (interrupt_event()->is_set()) return print_line(QStringLiteral("中断しました。")), EXIT_CANCELLED;
    if (!may_start) {
        if (request.files.isEmpty()) print_error_line(QStringLiteral("処理する音声ファイルが選択されていません。"));
        return EXIT_ERROR;
    }

    TerminalSink sink;
    return exit_status(run_request(request, sink, *interrupt_event()));
}

}  // namespace hakowake::cli
