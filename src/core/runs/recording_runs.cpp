/*
 * Checks the settings of a reading run, and carries one out from input recordings to finished
 * result. Both runs parse the template and read the transcript first, then take the output folder
 * and its lock, extract audio into a temporary folder and call run_core_pipeline with the paths.
 * They differ in the middle: a single recording is extracted in one step, while joined ones are
 * extracted as separate tasks and then concatenated in list order. The full-quality input is the
 * original sound where direct use is possible, otherwise a decoded WAV.
 */
#include "core/runs/recording_runs.h"

#include <QDir>
#include <QFileInfo>

#include "core/audio/audio_io.h"
#include "core/chapters/chapter_list.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/housekeeping/previous_output.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/transcribe.h"
#include "core/recording_rules.h"
#include "core/runs/chapter_pipeline.h"
#include "core/runs/output_folders.h"
#include "core/task_pool.h"

namespace hakowake {

std::optional<Transcript> load_saved_transcript(const ReadingOptions& options) {
    // A transcript already in memory wins over the path, so the file is not read a second time.
    if (options.transcript) return options.transcript;
    if (options.transcript_path.isEmpty()) return std::nullopt;
    return read_transcript(options.transcript_path);
}

namespace {

// The full-quality and the recognition WAV from one ffmpeg run, which decodes the input once. Each
// output picks its audio stream as extract_full_quality_audio and extract_whisper_audio do, and
// gets the same samples.
void extract_both(const QString& video_path, const QString& full_wav, const QString& whisper_wav,
                  const CancelEvent* cancel_event) {
    // ffmpeg applies output options to the next output file named. The first group therefore ends
    // with full_wav and keeps the source's rate and channels, and -vn, -c:a and the 16000 Hz mono
    // settings have to be given anew before whisper_wav.
    detail::run_ffmpeg(QStringList{QStringLiteral("-i"), video_path, QStringLiteral("-vn"), QStringLiteral("-c:a"),
                                   QStringLiteral("pcm_s16le")} +
                           detail::large_wav_args(full_wav) +
                           QStringList{full_wav, QStringLiteral("-vn"), QStringLiteral("-ar"), QStringLiteral("16000"),
                                       QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-c:a"),
                                       QStringLiteral("pcm_s16le"), whisper_wav},
                       cancel_event);
}

// The options as the pipeline takes them: the saved transcript already read.
ReadingOptions with_saved_transcript(const ReadingOptions& options) {
    // Works on a copy because the caller's options are const. Afterwards the transcript is empty
    // only if the options named neither a transcript nor a path.
    ReadingOptions prepared = options;
    prepared.transcript = load_saved_transcript(options);
    return prepared;
}

}  // namespace

// Returns the first reason found and goes from cheap to costly: names and option combinations
// first, then the template, and the recordings' lengths last, since those mean opening the files.
// A HakowakeError thrown on the way becomes the refusal text; other exceptions pass through to the
// caller.
std::optional<QString> reading_settings_refusal(const QStringList& files, bool joined, const ReadingOptions& options,
                                                const CancelEvent* cancel_event) {
    if (!joined) {
        // Recordings of one folder whose names differ only in their extension would write into one
        // output folder, the second over the first's files.
#ifdef _WIN32
        constexpr Qt::CaseSensitivity names = Qt::CaseInsensitive;
#else
        constexpr Qt::CaseSensitivity names = Qt::CaseSensitive;
#endif
        // Compares each pair once. With a.mp3, b.mp3 and a.wav, the pair 0 and 2 is the one
        // refused, and the message names both files.
        for (qsizetype i = 0; i < files.size(); ++i) {
            for (qsizetype j = i + 1; j < files.size(); ++j) {
                const QString folder = output_dir_for_video(files[i]);
                if (folder.compare(output_dir_for_video(files[j]), names) != 0) continue;
                return QStringLiteral(
                           "「%1」と「%2」は同じ出力フォルダ「%3」を使うため、一度には処理できません。"
                           "どちらかのファイル名を変えるか、別々に実行してください。")
                    .arg(QFileInfo(files[i]).fileName(), QFileInfo(files[j]).fileName(),
                         QDir::toNativeSeparators(folder));
            }
        }
    }
    // The list's times are those of the transcript it was made from; without it they would be checked
    // against nothing.
    if (options.chapter_list && !options.transcript && options.transcript_path.isEmpty())
        return QStringLiteral("章の一覧は、その一覧を作った文字起こしと一緒に指定してください。");
    try {
        // The parsed template is dropped; the call is made for the exception it throws on an
        // unusable pattern.
        ChapterTemplate::from_text(options.chapter_template);
        if (!options.transcript) {
            // A saved transcript is used without the recogniser.
            const QString size = options.model_size.isEmpty() ? default_model_size() : options.model_size;
            return model_size_refusal(size);
        }
        // The parts of a joined run lie end to end, so their lengths add up: 600 and 900 seconds
        // are checked as 1500. Otherwise the first file alone is measured, and mid(0, 1) gives an
        // empty list, not an error, when there are no files.
        double recording_seconds = 0.0;
        for (const QString& file : joined ? files : files.mid(0, 1))
            recording_seconds += get_audio_duration(file, cancel_event);
        detail::check_transcript_duration(*options.transcript, recording_seconds,
                                          QFileInfo(options.transcript_path).fileName());
        // The list was read against the transcript's length, which may exceed the recording's a little.
        if (options.chapter_list) {
            // A chapter starting exactly at the end would have no sound, hence >=: in a recording
            // of 1800 seconds, 1799.5 passes and 1800 is refused.
            for (const ListedChapter& c : *options.chapter_list)
                if (c.time >= recording_seconds)
                    return QStringLiteral("章の一覧の時刻 %1 は録音の外です(録音の長さは %2 です)。")
                        .arg(chapter_time_text(c.time), chapter_time_text(recording_seconds));
        }
    } catch (const HakowakeError& e) {
        return e.message();
    }
    return std::nullopt;
}

ProcessResult process_video(const QString& video_path, const ReadingOptions& options, const RunContext& context) {
    RunFrame frame(context);
    // Parsed before the output folder is created, so a bad template ends the run with nothing on
    // disk.
    const ChapterTemplate chapter_template = ChapterTemplate::from_text(options.chapter_template);
    const ReadingOptions prepared = with_saved_transcript(options);
    const QString output_dir = output_dir_for_video(video_path);
    // Locals are destroyed in reverse order, so the lock, declared before the folder guard and the
    // temporary folder, is still held while their destructors run, after an exception too.
    const platform::FolderLock lock = create_output_dir(output_dir);
    const bool direct = options.skip_reencode && detail::can_skip_reencode(video_path);
    const EmptyOutputFolderGuard empty_folder(output_dir);

    ProcessResult result;
    {
        // The inner block ends the temporary folder's life before completion is reported. The
        // result is declared outside because it has to outlive the block.
        TemporaryFolder tmp(QString::fromLatin1(READING_TEMP_PREFIX), context.temp_root);
        frame.report(QStringLiteral("音声を取り出し中..."));
        const QString whisper = tmp.file_path(QStringLiteral("whisper.wav"));
        // With direct use this stays the input's own path, and only the recognition WAV is
        // extracted.
        QString full = video_path;
        if (direct) {
            extract_whisper_audio(video_path, whisper, frame.cancel_event());
        } else {
            full = tmp.file_path(QStringLiteral("full.wav"));
            extract_both(video_path, full, whisper, frame.cancel_event());
        }
        result = detail::run_core_pipeline({full, whisper, output_dir, tmp.path(), file_stem(video_path)}, frame,
                                           prepared, chapter_template);
    }
    frame.report(QStringLiteral("完了しました。"));
    return result;
}

ProcessResult process_videos_combined(const QStringList& video_paths, const ReadingOptions& options,
                                      const RunContext& context) {
    RunFrame frame(context);
    const ChapterTemplate chapter_template = ChapterTemplate::from_text(options.chapter_template);
    // Has to come before the folder name is derived and before the calls to front() below, which
    // need at least one element.
    if (video_paths.isEmpty()) throw OperationFailure(QStringLiteral("結合するファイルが選択されていません。"));
    const ReadingOptions prepared = with_saved_transcript(options);
    const QString output_dir = output_dir_for_combined(video_paths);
    const platform::FolderLock lock = create_output_dir(output_dir);
    const EmptyOutputFolderGuard empty_folder(output_dir);

    ProcessResult result;
    {
        TemporaryFolder tmp(QString::fromLatin1(READING_TEMP_PREFIX), context.temp_root);
        const CancelEvent* cancel = frame.cancel_event();

        // The decision covers the whole list, not each file: either all recordings are joined as
        // they are or all are decoded. Probing is handed over as a function of the index.
        const JoinedDirectUse use = joined_direct_use(video_paths, options.skip_reencode, [&](qsizetype i) {
            return probe_audio_format(video_paths[i], cancel);
        });
        const bool direct = use == JoinedDirectUse::direct;
        if (const QString message = joined_direct_use_message(use); !message.isEmpty()) frame.report(message);
        // Used only for direct use, where the joined copy takes the first recording's extension.
        const QString ext = QFileInfo(video_paths.front()).suffix().toLower();

        QStringList names;
        for (const QString& v : video_paths) names << QFileInfo(v).fileName();
        frame.report(QStringLiteral("%1件を順番に取り出し中: ").arg(video_paths.size()) +
                     names.join(QStringLiteral(" → ")));

        // Both lists are filled here in input order, before a task runs, so the order in which
        // tasks finish cannot change the order of the joined sound.
        QStringList whisper_parts;
        QStringList full_parts;
        std::vector<std::function<void()>> tasks;
        for (qsizetype i = 0; i < video_paths.size(); ++i) {
            // Numbered by position, because recordings from different folders may share a file
            // name; the parts become whisper_0.wav, whisper_1.wav and so on.
            const QString whisper = tmp.file_path(QStringLiteral("whisper_%1.wav").arg(i));
            whisper_parts << whisper;
            if (direct) {
                // The path and the index are captured by value since they change with each pass of
                // the loop. video_paths is captured by reference and must stay unchanged until the
                // tasks have finished.
                tasks.emplace_back(
                    [&video_paths, whisper, i, cancel] { extract_whisper_audio(video_paths[i], whisper, cancel); });
                // full_parts stays empty for direct use, where the originals themselves are joined
                // later.
                continue;
            }
            const QString full = tmp.file_path(QStringLiteral("full_%1.wav").arg(i));
            full_parts << full;
            tasks.emplace_back(
                [&video_paths, full, whisper, i, cancel] { extract_both(video_paths[i], full, whisper, cancel); });
        }
        // The joining below reads what the tasks write, so it depends on all of them being
        // finished when this returns.
        run_tasks(tasks);

        // Stops a run cancelled during extraction before the joining starts.
        frame.check_cancelled();
        frame.report(QStringLiteral("音声ファイルをつなぎ合わせ中..."));
        const QString whisper = tmp.file_path(QStringLiteral("whisper.wav"));
        concat_wavs(whisper_parts, whisper, tmp.path(), cancel);
        QString full;
        if (direct) {
            full = tmp.file_path(QStringLiteral("full.") + ext);
            concat_stream_copy(video_paths, full, tmp.path(), cancel);
        } else {
            full = tmp.file_path(QStringLiteral("full.wav"));
            concat_wavs(full_parts, full, tmp.path(), cancel);
        }
        result = detail::run_core_pipeline({full, whisper, output_dir, tmp.path(), file_stem(video_paths.front())},
                                           frame, prepared, chapter_template);
    }
    // Compares the folder actually used with the name expected from the first recording, such as
    // 講演_連結 for 講演.mp3. The warning is added after the pipeline because assigning its result would
    // overwrite anything put there earlier.
    const QString joined_name = file_stem(video_paths.front()) + QStringLiteral("_連結");
    if (QFileInfo(output_dir).fileName() != joined_name)
        result.warnings << shortened_name_warning(joined_name, QFileInfo(output_dir).fileName());
    frame.report(QStringLiteral("完了しました。"));
    return result;
}

}  // namespace hakowake
