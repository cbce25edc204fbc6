// hakowake-cli reading: recordings into chapter files and CD folders, one by one or joined, as the
// window's reading mode does it; --transcript reuses a saved transcript instead of recognising again.
#include <QFileInfo>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_prerun.h"
#include "core/errors.h"
#include "core/pipeline.h"
#include "core/recording_rules.h"
#include "core/runs/recording_runs.h"
#include "core/runs/run_driver.h"

namespace hakowake::cli {

namespace {

const char* const kReadingUsage =
    "使い方: hakowake-cli reading [--combine] [--cd-fill] [--template 合言葉] [--announce] [--skip-reencode] "
    "[--daisy] [--cue] [--prioritize-speed] [--no-marker-recovery] [--model サイズ] [--transcript 文字起こし.json] "
    "[--yes] [--] "
    "ファイル...";

int fail(const QString& message) {
    print_error_line(QStringLiteral("エラー: ") + message);
    return EXIT_ERROR;
}

}  // namespace

int run_reading_command(const QStringList& args) {
    RunRequest request;
    bool assume_yes = false;
    bool no_marker_recovery = false;
    bool options_done = false;
    // Options that take a value, as "--name VALUE" or "--name=VALUE".
    const std::vector<std::pair<QString, QString*>> valued = {
        {QStringLiteral("--template"), &request.reading.chapter_template},
        {QStringLiteral("--model"), &request.reading.model_size},
        {QStringLiteral("--transcript"), &request.reading.transcript_path},
    };
    const std::vector<std::pair<QString, bool*>> flags = {
        {QStringLiteral("--combine"), &request.combine},
        {QStringLiteral("--cd-fill"), &request.reading.cd_fill_mode},
        {QStringLiteral("--announce"), &request.reading.announce_chapters},
        {QStringLiteral("--skip-reencode"), &request.reading.skip_reencode},
        {QStringLiteral("--daisy"), &request.reading.daisy_book},
        {QStringLiteral("--cue"), &request.reading.cue_sheets},
        {QStringLiteral("--yes"), &assume_yes},
        {QStringLiteral("--no-marker-recovery"), &no_marker_recovery},
    };
    bool prioritize_speed = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (options_done || !a.startsWith(QStringLiteral("--"))) {
            request.files << a;
            continue;
        }
        if (a == QStringLiteral("--")) {
            options_done = true;
            continue;
        }
        if (a == QStringLiteral("--prioritize-speed")) {
            prioritize_speed = true;
            continue;
        }
        bool known = false;
        for (const auto& [name, flag] : flags)
            if (a == name) *flag = known = true;
        for (const auto& [name, value] : valued) {
            if (a == name) {
                if (++i >= args.size()) return fail(QStringLiteral("%1 の後に値を指定してください。").arg(name));
                *value = args[i];
                known = true;
            } else if (a.startsWith(name + QLatin1Char('='))) {
                *value = a.mid(name.size() + 1);
                known = true;
            } else {
                continue;
            }
            if (value->isEmpty()) return fail(QStringLiteral("%1 に空の値は指定できません。").arg(name));
        }
        if (!known)
            return fail(QStringLiteral("不明なオプションです: %1\n%2").arg(a, QString::fromUtf8(kReadingUsage)));
    }
    request.reading.prioritize_speed = prioritize_speed;
    request.reading.marker_recovery = !no_marker_recovery;
    if (request.files.isEmpty())
        return fail(
            QStringLiteral("処理する音声ファイルが選択されていません。\n%1").arg(QString::fromUtf8(kReadingUsage)));
    if (!check_files(request.files)) return EXIT_ERROR;
    const bool joined = run_kind(false, request.combine, request.files.size()) == RunKind::joined;
    if (!request.reading.transcript_path.isEmpty()) {
        if (!joined && request.files.size() > 1)
            return fail(
                QStringLiteral("--transcript は1つの録音(または --combine "
                               "で連結する録音)にだけ使えます。ファイルを1つにしてください。"));
        request.reading.transcript_path = QFileInfo(request.reading.transcript_path).absoluteFilePath();
        // Read now: clearing the earlier result may move the folder that holds the file to the trash.
        try {
            request.reading.transcript = detail::load_saved_transcript(request.reading);
        } catch (const HakowakeError& e) {
            return fail(e.message());
        }
    }

    // Every setting is checked before earlier results are touched: a refused run leaves them in place.
    if (const auto refusal = reading_settings_refusal(request.files, joined, request.reading, interrupt_event()))
        return fail(*refusal);

    PrerunChoices choices;
    choices.combine = request.combine;
    choices.skip_reencode = request.reading.skip_reencode;
    choices.cd_fill = request.reading.cd_fill_mode;
    choices.daisy_book = request.reading.daisy_book;
    choices.assume_yes = assume_yes;
    choices.cancel_event = interrupt_event();
    const bool may_start = prepare_run(request.files, output_targets(request.files, false, request.combine), choices);
    if (interrupt_event()->is_set()) return print_line(QStringLiteral("中断しました。")), EXIT_CANCELLED;
    if (!may_start) return EXIT_ERROR;

    TerminalSink sink;
    return exit_status(run_request(request, sink, *interrupt_event()));
}

}  // namespace hakowake::cli
