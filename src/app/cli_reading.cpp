// hakowake-cli reading: recordings into chapter files and CD folders, one by one or joined, as the
// window's reading mode does it; --transcript reuses a saved transcript instead of recognising again,
// and --chapters takes the chapters from a list a person corrected instead of detecting them.
#include <QFileInfo>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_options.h"
#include "app/cli_prerun.h"
#include "core/chapters/chapter_list.h"
#include "core/errors.h"
#include "core/recording_rules.h"
#include "core/runs/output_folders.h"
#include "core/runs/recording_runs.h"
#include "core/runs/run_driver.h"

namespace hakowake::cli {

namespace {

int fail(const QString& message) {
    print_error_line(QStringLiteral("エラー: ") + message);
    return EXIT_ERROR;
}

}  // namespace

int run_reading_command(const QStringList& args) {
    const CommandSpec& spec = command_spec(QStringLiteral("reading"));
    const auto parsed = parse_arguments(spec, args);
    if (const QString* refusal = std::get_if<QString>(&parsed)) return fail(*refusal);
    const ParsedArguments& a = std::get<ParsedArguments>(parsed);
    RunRequest request;
    request.files = a.operands;
    request.combine = a.flag(QStringLiteral("--combine"));
    request.reading.cd_fill_mode = a.flag(QStringLiteral("--cd-fill"));
    request.reading.announce_chapters = a.flag(QStringLiteral("--announce"));
    request.reading.skip_reencode = a.flag(QStringLiteral("--skip-reencode"));
    request.reading.daisy_book = a.flag(QStringLiteral("--daisy"));
    request.reading.cue_sheets = a.flag(QStringLiteral("--cue"));
    request.reading.prioritize_speed = a.flag(QStringLiteral("--prioritize-speed"));
    request.reading.marker_recovery = !a.flag(QStringLiteral("--no-marker-recovery"));
    request.reading.chapter_template = a.value(QStringLiteral("--template"), request.reading.chapter_template);
    request.reading.model_size = a.value(QStringLiteral("--model"), request.reading.model_size);
    request.reading.transcript_path = a.value(QStringLiteral("--transcript"));
    const bool assume_yes = a.flag(QStringLiteral("--yes"));
    if (request.files.isEmpty())
        return fail(QStringLiteral("処理する音声ファイルが選択されていません。\n使い方:\n%1").arg(command_usage(spec)));
    if (!check_files(request.files)) return EXIT_ERROR;
    const bool joined = run_kind(RunMode::reading, request.combine, request.files.size()) == RunKind::joined;
    const QString chapter_list = a.value(QStringLiteral("--chapters"));
    if (!chapter_list.isEmpty() && request.reading.transcript_path.isEmpty())
        return fail(
            QStringLiteral("--chapters は --transcript と一緒に指定してください"
                           "(章の一覧の時刻は、その一覧を作った文字起こしの録音のものです)。"));
    if (!request.reading.transcript_path.isEmpty()) {
        if (!joined && request.files.size() > 1)
            return fail(
                QStringLiteral("--transcript は1つの録音(または --combine "
                               "で連結する録音)にだけ使えます。ファイルを1つにしてください。"));
        request.reading.transcript_path = QFileInfo(request.reading.transcript_path).absoluteFilePath();
        // Read now: clearing the earlier result may move the folder that holds the file to the trash.
        try {
            request.reading.transcript = load_saved_transcript(request.reading);
            // The list may lie in the earlier result folder too.
            if (!chapter_list.isEmpty())
                request.reading.chapter_list =
                    read_chapter_list(QFileInfo(chapter_list).absoluteFilePath(), request.reading.transcript->duration);
        } catch (const HakowakeError& e) {
            return fail(e.message());
        }
    }

    // Every setting is checked before earlier results are touched: a refused run leaves them in place.
    if (const auto refusal = reading_settings_refusal(request.files, joined, request.reading, interrupt_event()))
        return fail(*refusal);

    TerminalChoices choices;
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
