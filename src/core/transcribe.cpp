/*
 * Turns a 16 kHz recording into a transcript with word times. transcribe gets the model from a
 * cache shared by the whole process, reads the samples, collects the segments of the recogniser
 * and, when a chapter template is in use, runs four passes over the finished transcript that
 * retime, verify, hear again and recover the chapter markers. Each pass changes the same
 * Transcript, so their order matters. Cancellation is looked for between segments and inside the
 * recogniser's callbacks, and leaves as ProcessCancelled.
 */
#include "core/transcribe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "asr/whisper.h"
#include "core/audio_io.h"
#include "core/build_config.h"
#include "core/chapter_detect.h"
#include "core/chapter_detect_internal.h"
#include "core/errors.h"
#include "core/failure_text.h"
#include "core/fs_util.h"
#include "core/marker_recovery.h"
#include "core/model_cache.h"
#include "core/platform/cpu.h"
#include "core/transcribe_internal.h"

namespace hakowake {

namespace {

// One run at a time uses the recogniser; the lock only keeps tests and stray callers honest.
struct PipelineCache {
    // Guards the model and its size together, so that nobody sees the one without the matching
    // other.
    std::mutex mutex;
    std::shared_ptr<const asr::WhisperModel> pipeline;
    QString model_size;
};
PipelineCache& pipeline_cache() {
    static PipelineCache cache;
    return cache;
}

// Empty unless a test sets it; transcribe then takes the system's CPU control.
std::function<platform::CpuControl()>& cpu_control_factory() {
    static std::function<platform::CpuControl()> factory;
    return factory;
}

std::shared_ptr<const asr::WhisperModel> load_model(const QString& folder) {
    asr::LoadOptions options;
    options.compute_type = asr::ComputeType::int8;
    options.threads = platform::detail::transcribe_thread_count();  // one per physical core
    return asr::WhisperModel::load(fs_path(folder), options);
}

// A segment that comes without word times keeps an empty list.
std::vector<TranscriptWord> words_of(const asr::Segment& segment) {
    std::vector<TranscriptWord> words;
    words.reserve(segment.words.size());
    for (const asr::Word& w : segment.words)
        words.push_back(TranscriptWord{w.start, w.end, QString::fromStdString(w.text)});
    return words;
}

// The voice filter's weights, which the build places in the resource folder.
QString voice_filter_model_path() { return resource_dir() + QStringLiteral("/vad/silero_vad_v6.onnx"); }

// A marker the primed recogniser wrote in mid-sentence may be a similar word heard as a marker
// (「第三者」 as 「第三章」), and a window whose text is far too short for its length may have been
// ended early by the prompt. Such a segment is recognised again without the prompt; the unprimed
// version is kept when it holds fewer markers, or, for a short text, at least twice its spoken
// characters. Returns one line per segment heard again.
QStringList hear_again_without_prompt(const asr::WhisperModel& model, const std::vector<float>& samples,
                                      const asr::BatchedOptions& primed, Transcript& transcript,
                                      const QString& chapter_template, const CancelEvent* cancel_event) {
    // The two lists are joined, sorted and stripped of doubles, so a segment that is both doubtful
    // and sparse is recognised once. The lists themselves are searched with binary_search further
    // down, which needs both in ascending order.
    QStringList trace;
    const ChapterPattern pattern = build_chapter_pattern(chapter_template);
    const std::vector<std::size_t> doubtful = segments_with_markers_in_mid_sentence(transcript.segments, pattern);
    const std::vector<std::size_t> sparse = sparse_segments(transcript.segments);
    std::vector<std::size_t> heard(doubtful);
    heard.insert(heard.end(), sparse.begin(), sparse.end());
    std::sort(heard.begin(), heard.end());
    heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
    for (const std::size_t s : heard) {
        throw_if_cancelled(cancel_event);
        TranscriptSegment& segment = transcript.segments[s];
        const bool short_text = std::binary_search(sparse.begin(), sparse.end(), s);
        // A short text ends where its words do, and the speech left out after them: up to the next
        // segment.
        const double end =
            short_text ? (s + 1 < transcript.segments.size() ? transcript.segments[s + 1].start : transcript.duration)
                       : segment.end;
        // Seconds become sample positions at 16000 per second, kept inside the recording, and the
        // cut is held to 30 seconds. A short text at 12.5 s whose next segment starts at 50 s
        // gives from = 200000 and to = 680000 instead of 800000.
        const auto total = static_cast<std::int64_t>(samples.size());
        const std::int64_t from = std::clamp<std::int64_t>(std::llround(segment.start * 16000.0), 0, total);
        const std::int64_t to = std::clamp<std::int64_t>(std::llround(std::max(end, segment.end) * 16000.0), from,
                                                         std::min(total, from + std::int64_t{30} * 16000));
        // Nothing is left to hear, for instance when the segment starts at or after the end of the
        // samples; it stays as it is and gets no trace line.
        if (to <= from) continue;
        asr::BatchedOptions plain = primed;
        plain.initial_prompt.clear();
        plain.voice_filter = false;  // one chunk: the segment as it was found
        asr::Transcription again =
            model.transcribe_batched(std::span<const float>(samples).subspan(static_cast<std::size_t>(from),
                                                                             static_cast<std::size_t>(to - from)),
                                     plain, [cancel_event] { return is_cancelled(cancel_event); });
        // For a short text the new segment reaches to the end of the audio heard, since the speech
        // left out may lie after the old end.
        TranscriptSegment unprimed{
            segment.start, short_text ? static_cast<double>(to) / 16000.0 : segment.end, QString(), {}};
        // The recogniser counts time from the start of the cut. A word at 0.4 s in a cut that
        // begins at 12.5 s belongs at 12.9 s of the recording.
        const double offset = static_cast<double>(from) / 16000.0;
        while (std::optional<asr::Segment> piece = again.next()) {
            unprimed.text += QString::fromStdString(piece->text);
            for (TranscriptWord w : words_of(*piece)) {
                w.start += offset;
                w.end += offset;
                unprimed.words.push_back(w);
            }
        }
        // A stopped recognition ends the loop just as a finished one does. Without this check half
        // a text would be compared with the primed one.
        if (again.stopped()) throw ProcessCancelled();
        // The unprimed version must hold strictly fewer markers and at least one word; an equal
        // count or an empty answer leaves the segment alone.
        const bool fewer = std::binary_search(doubtful.begin(), doubtful.end(), s) && !unprimed.words.empty() &&
                           detail::match_time_from_words(unprimed.words, pattern).size() <
                               detail::match_time_from_words(segment.words, pattern).size();
        // A short text of 10 spoken characters is replaced only by one of 20 or more.
        const bool fuller = short_text && !unprimed.words.empty() &&
                            spoken_characters(unprimed.text) >= 2 * spoken_characters(segment.text);
        // Written before the replacement below, because that overwrites the old text and moves the
        // new one away.
        trace << QStringLiteral("heard again %1 「%2」 without the prompt: 「%3」%4")
                     .arg(segment.start, 0, 'f', 2)
                     .arg(segment.text, unprimed.text, fewer || fuller ? QStringLiteral(" kept") : QString());
        if (fewer || fuller) segment = std::move(unprimed);
    }
    return trace;
}

}  // namespace

QString default_model_size() { return QStringLiteral(HAKOWAKE_WHISPER_MODEL); }

QString first_download_notice() {
    return QStringLiteral(
        "初回のみ、音声認識AIモデル(数百MBあります)"
        "をダウンロードします。ネット環境によっては数分かかりますが、故障ではありません。"
        "完了するまでそのままお待ちください...");
}

QString model_download_failed_message() {
    return QStringLiteral(
        "音声認識AIモデルのダウンロードに失敗しました。初回起動時のみインターネット接続が必要です。接続を確認してから、"
        "もう一度実行してください。");
}

namespace detail {

std::shared_ptr<const asr::WhisperModel> get_pipeline(const QString& model_size,
                                                      const std::function<void(const QString&)>& report,
                                                      const CancelEvent* cancel_event) {
    // The lock is held through loading and downloading, so a second caller waits and then finds
    // the model ready instead of fetching it again.
    PipelineCache& cache = pipeline_cache();
    std::lock_guard lock(cache.mutex);
    // Only one size is kept; asking for another one loads it and replaces this one. Callers share
    // ownership, so a model in use outlives its place in the cache.
    if (cache.pipeline && cache.model_size == model_size) return cache.pipeline;

    const std::optional<QString> cached = find_cached_model(model_size);
    if (!cached && report) report(first_download_notice());
    std::shared_ptr<const asr::WhisperModel> model;
    if (cached) {
        try {
            model = load_model(*cached);
        } catch (const asr::ModelError& e) {
            throw OperationFailure(model_load_failure_message(
                QStringLiteral("音声認識AIモデルを読み込めません。ファイルが壊れている可能性があります"), *cached,
                QString::fromUtf8(e.what())));
        }
    } else {
        try {
            model = load_model(download_model(model_size, cancel_event));
        } catch (const ProcessCancelled&) {
            // Caught ahead of the general handler, so that a cancelled download is not reported as
            // a failed one. Other exceptions travel nested inside the message for the person,
            // which keeps their cause.
            throw;
        } catch (const std::exception&) {
            std::throw_with_nested(OperationFailure(model_download_failed_message()));
        }
    }
    // Reached only after a successful load; a failure leaves the earlier model and its size in the
    // cache.
    cache.pipeline = model;
    cache.model_size = model_size;
    return model;
}

QString loaded_model_size() {
    PipelineCache& cache = pipeline_cache();
    std::lock_guard lock(cache.mutex);
    return cache.pipeline ? cache.model_size : QString();
}

void forget_pipeline() {
    PipelineCache& cache = pipeline_cache();
    std::lock_guard lock(cache.mutex);
    cache.pipeline.reset();
    cache.model_size.clear();
}

void set_cpu_control_for_tests(std::function<platform::CpuControl()> make_control) {
    cpu_control_factory() = std::move(make_control);
}

}  // namespace detail

Transcript transcribe(const QString& wav_path, const QString& model_size, const TranscribeProgress& progress_callback,
                      const CancelEvent* cancel_event, const std::function<void(const QString&)>& report,
                      std::variant<bool, platform::SpeedQuery> prioritize_speed, const TranscribeOptions& options) {
    // Loading and reading happen at the normal priority; only recognition itself is guarded.
    const std::shared_ptr<const asr::WhisperModel> model = detail::get_pipeline(model_size, report, cancel_event);
    const std::vector<float> samples = read_whisper_wav(wav_path, cancel_event);

    const auto& make_control = cpu_control_factory();
    // The guard lives until transcribe returns, so the marker passes after the recognition run
    // under it too.
    const platform::ConsiderateCpuUse guard(std::move(prioritize_speed),
                                            make_control ? make_control() : platform::system_cpu_control());
    // The product's request: the voice filter, batches of chunks through the greedy decoder (beam 1),
    // word times; the model computes in 8-bit integers on one thread per physical core (load_model).
    asr::BatchedOptions request;
    request.language = "ja";
    request.word_timestamps = true;
    request.voice_filter = true;
    request.voice_filter_model = fs_path(voice_filter_model_path());
    const bool markers = options.marker_recovery && !options.chapter_template.isEmpty();
    // A prompt given by the caller wins. The one made from the chapter template is used only when
    // none was given and marker recovery is on.
    request.initial_prompt =
        (options.initial_prompt.isEmpty() && markers ? marker_prompt(options.chapter_template) : options.initial_prompt)
            .toStdString();
    // Filled inside the try block and used after it, which is why it is an optional and not a
    // plain local.
    std::optional<asr::Transcription> started;
    try {
        started.emplace(
            model->transcribe_batched(samples, request, [cancel_event] { return is_cancelled(cancel_event); }));
    } catch (const asr::ModelError& e) {
        throw OperationFailure(model_load_failure_message(QStringLiteral("音声の区間を見分けるモデルを読み込めません"),
                                                          voice_filter_model_path(), QString::fromUtf8(e.what())));
    }
    asr::Transcription& transcription = *started;

    Transcript transcript;
    transcript.duration = transcription.duration();
    while (std::optional<asr::Segment> segment = transcription.next()) {
        throw_if_cancelled(cancel_event);
        transcript.segments.push_back(
            TranscriptSegment{segment->start, segment->end, QString::fromStdString(segment->text), words_of(*segment)});
        if (progress_callback) progress_callback(segment->end, transcript.duration);
    }
    // The engine stops between windows once asked; that is a cancellation too.
    if (transcription.stopped()) throw ProcessCancelled();
    throw_if_cancelled(cancel_event);
    if (markers) {
        const auto began = std::chrono::steady_clock::now();
        // Gives the marker passes a way to score candidate texts against a stretch of the
        // recording. It refers to the locals of this call and must not be kept beyond it. Times
        // outside the recording, or an end before the start, shrink to the part that exists,
        // possibly to nothing.
        const MarkerScorer score = [&](double start, double end, const std::vector<QString>& texts) {
            throw_if_cancelled(cancel_event);
            const auto total = static_cast<std::int64_t>(samples.size());
            const std::int64_t from = std::clamp<std::int64_t>(std::llround(start * 16000.0), 0, total);
            const std::int64_t to = std::clamp<std::int64_t>(std::llround(end * 16000.0), from, total);
            std::vector<std::string> utf8;
            utf8.reserve(texts.size());
            for (const QString& t : texts) utf8.push_back(t.toStdString());
            return model->score_texts(std::span<const float>(samples).subspan(static_cast<std::size_t>(from),
                                                                              static_cast<std::size_t>(to - from)),
                                      utf8, {}, "ja", true);
        };
        // Verification first: a similar word heard as a marker costs a short scoring there, not a
        // second recognition of its whole segment.
        const MarkerRecoveryStats retimed = retime_split_markers(transcript, options.chapter_template);
        const MarkerRecoveryStats checked = verify_markers(transcript, options.chapter_template, score);
        QStringList heard_again;
        // Without a prompt there is no primed text to doubt, so the second hearing is left out.
        if (!request.initial_prompt.empty())
            heard_again =
                hear_again_without_prompt(*model, samples, request, transcript, options.chapter_template, cancel_event);
        // Runs last, on the segments as the earlier passes left them, so that it searches the
        // corrected text.
        const MarkerRecoveryStats stats = recover_markers(transcript, options.chapter_template, score);
        throw_if_cancelled(cancel_event);
        if (options.recovery_report) {
            options.recovery_report->markers_verified = checked.markers_verified;
            options.recovery_report->markers_corrected = checked.markers_corrected;
            options.recovery_report->openings_scored = stats.openings_scored;
            options.recovery_report->markers_recovered = stats.markers_recovered;
            // The lines stand in the order in which the passes ran.
            options.recovery_report->trace = retimed.trace + checked.trace + heard_again + stats.trace;
            options.recovery_report->seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        }
    }
    return transcript;
}

}  // namespace hakowake
