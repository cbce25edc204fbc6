// hakowake-cli music: whole tracks onto CD folders, as the window's music mode does it.
#include <QFileInfo>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_prerun.h"
#include "core/pipeline.h"
#include "core/run_messages.h"

namespace hakowake::cli {

int run_music_command(const QStringList& args) {
    bool reorder = false;
    bool assume_yes = false;
    QStringList files;
    for (const QString& a : args) {
        if (a == QStringLiteral("--reorder"))
            reorder = true;
        else if (a == QStringLiteral("--yes"))
            assume_yes = true;
        else if (a.startsWith(QStringLiteral("--")))
            return print_error_line(QStringLiteral("不明なオプションです: %1").arg(a)), EXIT_ERROR;
        else
            files << QFileInfo(a).absoluteFilePath();
    }
    for (const QString& f : files) {
        if (const QFileInfo info(f); !info.exists() || info.isDir())
            return print_error_line(QStringLiteral("ファイルが見つかりません: %1").arg(f)), EXIT_ERROR;
    }

    PrerunChoices choices;
    choices.music_mode = true;
    choices.assume_yes = assume_yes;
    choices.cancel_event = interrupt_event();
    const bool may_start = !files.isEmpty() && prepare_run(files, output_targets(files, true, false), choices);
    if (interrupt_event()->is_set()) return print_line(QStringLiteral("中断しました。")), EXIT_CANCELLED;
    if (!may_start) {
        if (files.isEmpty()) print_error_line(QStringLiteral("処理する音声ファイルが選択されていません。"));
        return EXIT_ERROR;
    }

    print_line(QStringLiteral("--- 音楽モード: %1件 ---").arg(files.size()));
    return run_reporting_errors([&] {
        const MusicProcessResult result = process_music_files(files, reorder, print_line, interrupt_event());
        print_line(QStringLiteral("出力先: ") + result.output_dir);
        print_line(cd_burn_guidance());
        for (const QString& w : result.warnings) print_line(QStringLiteral("警告: ") + w);
    });
}

}  // namespace hakowake::cli
