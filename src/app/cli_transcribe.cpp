// hakowake-cli transcribe: any media file into the transcript JSON that `chapters` and `reading
// --transcript` read, with the progress lines of a reading run.
#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/cli_commands.h"
#include "app/cli_common.h"
#include "core/audio_io.h"
#include "core/chapter_detect.h"
#include "core/errors.h"
#include "core/model_cache.h"
#include "core/pipeline.h"
#include "core/runs/recognition.h"
#include "core/transcribe.h"
#include "core/transcript.h"

namespace hakowake::cli {

namespace {

const char* const kTranscribeUsage =
    "使い方: hakowake-cli transcribe [--model サイズ] [--template 合言葉] [--no-marker-recovery] 録音ファイル -o "
    "文字起こし.json";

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

// How long a Ctrl-C may wait for the recogniser to reach its next stop point before the command
// leaves without it. Recognition only works in memory, so nothing on disk is left half-made.
constexpr auto kInterruptGrace = std::chrono::milliseconds(500);

}  // namespace

int run_transcribe_command(const QStringList& args) {
    QString model_size;
    QString output;
    QString chapter_template = DEFAULT_CHAPTER_TEMPLATE;
    bool marker_recovery = true;
    QStringList files;
    bool options_done = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (options_done || !a.startsWith(QLatin1Char('-'))) {
            files << a;
            continue;
        }
        if (a == QStringLiteral("--")) {
            options_done = true;
            continue;
        }
        if (a == QStringLiteral("--no-marker-recovery")) {
            marker_recovery = false;
            continue;
        }
        QString* value = nullptr;
        if (a == QStringLiteral("--model")) value = &model_size;
        if (a == QStringLiteral("--template")) value = &chapter_template;
        if (a == QStringLiteral("-o") || a == QStringLiteral("--output")) value = &output;
        if (value == nullptr) {
            const qsizetype equals = a.indexOf(QLatin1Char('='));
            const QString name = a.left(equals);
            if (equals < 0 || (name != QStringLiteral("--model") && name != QStringLiteral("--template")))
                return fail(QStringLiteral("不明なオプションです: %1\n%2").arg(a, QString::fromUtf8(kTranscribeUsage)));
            value = name == QStringLiteral("--model") ? &model_size : &chapter_template;
            *value = a.mid(equals + 1);
        } else {
            if (++i >= args.size()) return fail(QStringLiteral("%1 の後に値を指定してください。").arg(a));
            *value = args[i];
        }
        if (value->isEmpty())
            return fail(QStringLiteral("%1 に空の値は指定できません。").arg(a.section(QLatin1Char('='), 0, 0)));
    }
    if (files.size() != 1 || output.isEmpty())
        return fail(QStringLiteral("録音ファイルを1つと、-o で書き出す文字起こしファイルを指定してください。\n%1")
                        .arg(QString::fromUtf8(kTranscribeUsage)));
    const QString input = QFileInfo(files.front()).absoluteFilePath();
    if (const QFileInfo info(input); !info.exists() || info.isDir())
        return fail(QStringLiteral("ファイルが見つかりません: %1").arg(input));
    if (model_size.isEmpty()) model_size = default_model_size();
    if (const auto refusal = model_size_refusal(model_size)) return fail(*refusal);
    try {
        build_chapter_pattern(chapter_template);  // a bad template stops the command before any work
    } catch (const HakowakeError& e) {
        return fail(e.message());
    }
    output = QFileInfo(output).absoluteFilePath();
    if (const QString refusal = output_refusal(output); !refusal.isEmpty()) return fail(refusal);

    // The work runs beside this thread so that Ctrl-C is answered promptly even while the engine is
    // in the middle of a long stretch of audio that it only leaves between windows.
    std::atomic<bool> recognising{false};
    QString temp_path;
    std::mutex temp_mutex;
    auto work = std::async(std::launch::async, [&] {
        return run_reporting_errors([&] {
            // The recognition audio lives only as long as this command, whatever its outcome.
            const TemporaryFolder temp(QString::fromLatin1(READING_TEMP_PREFIX));
            {
                std::lock_guard lock(temp_mutex);
                temp_path = temp.path();
            }
            const QString wav = temp.file_path(QStringLiteral("whisper.wav"));
            print_line(QStringLiteral("音声を取り出し中..."));
            extract_whisper_audio(input, wav, interrupt_event());
            print_line(QStringLiteral("音声を聞き取り中(内容によっては数分〜数十分かかります)..."));
            RecognitionProgress progress([](const Progress& step) { print_line(step.text); }, {});
            // Loaded (or fetched) first, so that only in-memory work is under way when recognising is set.
            detail::get_pipeline(model_size, print_line, interrupt_event());
            recognising = true;
            TranscribeOptions options;
            options.chapter_template = chapter_template;
            options.marker_recovery = marker_recovery;
            const Transcript transcript =
                transcribe(wav, model_size, std::ref(progress), interrupt_event(), print_line, false, options);
            recognising = false;
            write_transcript(transcript, output);
            print_line(QStringLiteral("文字起こしを書き出しました: %1").arg(output));
        });
    });
    std::optional<std::chrono::steady_clock::time_point> interrupted_at;
    while (work.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (!interrupt_event()->is_set()) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!interrupted_at) interrupted_at = now;
        if (now - *interrupted_at < kInterruptGrace || !recognising) continue;
        {
            std::lock_guard lock(temp_mutex);
            if (!temp_path.isEmpty()) QDir(temp_path).removeRecursively();
        }
        print_line(QStringLiteral("中断しました。"));
        std::_Exit(EXIT_CANCELLED);
    }
    return work.get();
}

}  // namespace hakowake::cli
