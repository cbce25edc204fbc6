// hakowake-cli transcribe: any media file into the transcript JSON that `chapters` and `reading
// --transcript` read, with the progress lines of a reading run.
#include <QFileInfo>
#include <cstdlib>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "app/cli_options.h"
#include "core/audio/audio_io.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/transcript.h"
#include "core/errors.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/transcribe.h"
#include "core/runs/output_folders.h"
#include "core/runs/recognition.h"

namespace hakowake::cli {

namespace {

int fail(const QString& message) {
    print_error_line(QStringLiteral("エラー: ") + message);
    return EXIT_ERROR;
}

// The transcript replaces a regular file and nothing else: a device, a pipe, a folder or a link
// (whose atomic replacement would put a file where the link was) is refused before any work, and so
// is a folder that does not exist, which a mistyped path would otherwise create silently.
QString output_refusal(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink())
        return QStringLiteral("書き出し先がリンクです。リンク先のファイルを直接指定してください: %1").arg(path);
    if (info.exists() && !info.isFile())
        return QStringLiteral("書き出し先が通常のファイルではありません: %1").arg(path);
    if (!QFileInfo(info.absolutePath()).isDir())
        return QStringLiteral("書き出し先のフォルダがありません: %1").arg(info.absolutePath());
    return {};
}

}  // namespace

int run_transcribe_command(const QStringList& args) {
    const CommandSpec& spec = command_spec(QStringLiteral("transcribe"));
    const auto parsed = parse_arguments(spec, args);
    if (const QString* refusal = std::get_if<QString>(&parsed)) return fail(*refusal);
    const ParsedArguments& a = std::get<ParsedArguments>(parsed);
    QString model_size = a.value(QStringLiteral("--model"));
    QString output = a.value(QStringLiteral("-o"));
    const QString template_text = a.value(QStringLiteral("--template"), DEFAULT_CHAPTER_TEMPLATE);
    const bool marker_recovery = !a.flag(QStringLiteral("--no-marker-recovery"));
    const QStringList& files = a.operands;
    if (files.size() != 1 || output.isEmpty())
        return fail(
            QStringLiteral("録音ファイルを1つと、-o で書き出す文字起こしファイルを指定してください。\n使い方:\n%1")
                .arg(command_usage(spec)));
    const QString input = QFileInfo(files.front()).absoluteFilePath();
    if (const QFileInfo info(input); !info.exists() || info.isDir())
        return fail(QStringLiteral("ファイルが見つかりません: %1").arg(input));
    if (model_size.isEmpty()) model_size = default_model_size();
    if (const auto refusal = model_size_refusal(model_size)) return fail(*refusal);
    std::optional<ChapterTemplate> chapter_template;
    try {
        chapter_template = ChapterTemplate::from_text(template_text);  // a bad one stops the command before any work
    } catch (const HakowakeError& e) {
        return fail(e.message());
    }
    output = QFileInfo(output).absoluteFilePath();
    if (const QString refusal = output_refusal(output); !refusal.isEmpty()) return fail(refusal);

    // The engine hears a stop between its pieces of work (a block of the voice filter, a chunk's
    // encoding, a decoding step), so Ctrl-C is answered within a fraction of a second and the
    // recognition audio is removed on the way out.
    return run_reporting_errors([&] {
        const TemporaryFolder temp(QString::fromLatin1(READING_TEMP_PREFIX));
        const QString wav = temp.file_path(QStringLiteral("whisper.wav"));
        print_line(QStringLiteral("音声を取り出し中..."));
        extract_whisper_audio(input, wav, interrupt_event());
        print_line(QStringLiteral("音声を聞き取り中(内容によっては数分〜数十分かかります)..."));
        RecognitionProgress progress([](const Progress& step) { print_line(step.text); }, {});
        load_recogniser(model_size, print_line, interrupt_event());
        TranscribeOptions options;
        options.chapter_template = chapter_template;
        options.marker_recovery = marker_recovery;
        const Transcript transcript =
            transcribe(wav, model_size, std::ref(progress), interrupt_event(), print_line, false, options);
        write_transcript(transcript, output);
        print_line(QStringLiteral("文字起こしを書き出しました: %1").arg(output));
    });
}

}  // namespace hakowake::cli
