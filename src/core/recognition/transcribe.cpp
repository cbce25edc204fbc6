#include "core/recognition/transcribe.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>

#include "asr/whisper.h"
#include "core/audio/audio_io.h"
#include "core/build_config.h"
#include "core/chapters/chapter_detect.h"
#include "core/chapters/marker_recovery.h"
#include "core/errors.h"
#include "core/failure_text.h"
#include "core/fs_util.h"
#include "core/platform/cpu.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/transcribe_internal.h"

namespace hakowake {

namespace {

// One run at a time uses the recogniser; the lock only keeps tests and stray callers honest.
struct RecogniserCache {
    std::mutex mutex;
    std::shared_ptr<const asr::WhisperModel> model;
    QString model_size;
};
RecogniserCache& recogniser_cache() {
    static RecogniserCache cache;
    return cache;
}

std::function<platform::CpuControl()>& cpu_control_factory() {
    static std::function<platform::CpuControl()> factory;
    return factory;
}

// The guard's control, which also tells the model how many processors the process may use each time
// it changes that: with more threads than processors, every parallel step of the model waits for the
// thread the system has put aside.
platform::CpuControl informing_model(platform::CpuControl control,
                                     const std::shared_ptr<const asr::WhisperModel>& model) {
    if (!control.set_process_affinity) return control;
    control.set_process_affinity = [set = std::move(control.set_process_affinity), model](std::uint64_t mask) {
        const bool done = set(mask);
        if (done && mask != 0) model->set_active_threads(std::min(model->threads(), std::popcount(mask)));
        return done;
    };
    return control;
}

// Every thread of the model works again once the run's guard is gone, whatever the guard did.
struct AllThreadsAfterwards {
    std::shared_ptr<const asr::WhisperModel> model;
    ~AllThreadsAfterwards() { model->set_active_threads(model->threads()); }
};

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

// The recording's samples from `start` to `end` seconds (clamped to it) as the engine reads them:
// piece by piece from the file, however far apart the stretch's ends lie.
asr::SampleSource stretch_of(WhisperWavReader& wav, double start, double end) {
    const std::pair<qint64, qint64> range = wav.frames_between(start, end);
    const qint64 from = range.first;
    return asr::SampleSource{range.second - from,
                             [&wav, from](std::int64_t first, std::span<float> out) { wav.read(from + first, out); }};
}

// The segments a recognition of `samples` gives, `offset` seconds added to their times; throws
// ProcessCancelled when it was stopped.
std::vector<TranscriptSegment> recognise_piece(const asr::WhisperModel& model, asr::SampleSource samples, double offset,
                                               const asr::BatchedOptions& request, const CancelEvent* cancel_event) {
    asr::Transcription again =
        model.transcribe_batched(std::move(samples), request, [cancel_event] { return is_cancelled(cancel_event); });
    std::vector<TranscriptSegment> segments;
    while (std::optional<asr::Segment> piece = again.next()) {
        TranscriptSegment segment{piece->start + offset, piece->end + offset, QString::fromStdString(piece->text),
                                  words_of(*piece)};
        for (TranscriptWord& w : segment.words) {
            w.start += offset;
            w.end += offset;
        }
        segments.push_back(std::move(segment));
    }
    if (again.stopped()) throw ProcessCancelled();
    return segments;
}

qsizetype spoken_characters_of(const std::vector<TranscriptSegment>& segments) {
    qsizetype n = 0;
    for (const TranscriptSegment& s : segments) n += spoken_characters(s.text);
    return n;
}

// The request for hearing a stretch again without the prompt. A second opinion has a bounded cost: a
// chunk whose decoding falls into a loop is decoded again once, at the first fallback temperature,
// not at each of them in turn.
asr::BatchedOptions second_opinion(const asr::BatchedOptions& primed) {
    asr::BatchedOptions plain = primed;
    plain.initial_prompt.clear();
    if (!plain.fallback_temperatures.empty())
        plain.fallback_temperatures = std::vector<float>{plain.fallback_temperatures.front()};
    return plain;
}

// A primed window may come out far too short for its length, or leave a sentence's worth of its
// speech without words: the prompt ended it early or made it start late. Such a window is recognised
// again without the prompt, its speech found by the voice filter as before, and the unprimed text
// replaces the primed one when it has at least twice the spoken characters, or at least as many and
// at most half the speech left out. Returns one line per window heard again.
QStringList hear_short_windows_again(const asr::WhisperModel& model, WhisperWavReader& wav,
                                     const asr::BatchedOptions& primed,
                                     const std::vector<std::vector<asr::SpeechStretch>>& speech_chunks,
                                     Transcript& transcript, const CancelEvent* cancel_event) {
    std::vector<std::vector<SpeechStretch>> chunks;
    for (const auto& chunk : speech_chunks) {
        std::vector<SpeechStretch>& stretches = chunks.emplace_back();
        for (const asr::SpeechStretch& s : chunk) stretches.push_back({s.start, s.end});
    }
    // The windows, as stretches of the recording: those with speech left out, and those holding the
    // middle of a sparse segment.
    std::vector<std::pair<double, double>> windows;
    for (const std::size_t c : windows_with_unheard_speech(transcript.segments, chunks))
        windows.emplace_back(chunks[c].front().start, chunks[c].back().end);
    for (const std::size_t s : sparse_segments(transcript.segments)) {
        const TranscriptSegment& segment = transcript.segments[s];
        const double middle = (segment.start + segment.end) / 2;
        const auto chunk = std::find_if(chunks.begin(), chunks.end(), [middle](const std::vector<SpeechStretch>& c) {
            return !c.empty() && c.front().start <= middle && middle <= c.back().end;
        });
        if (chunk != chunks.end()) windows.emplace_back(chunk->front().start, chunk->back().end);
    }
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());

    QStringList trace;
    const asr::BatchedOptions plain = second_opinion(primed);
    for (const auto& stretch : windows) {
        const double start = stretch.first;
        const double end = stretch.second;
        throw_if_cancelled(cancel_event);
        const auto began = std::chrono::steady_clock::now();
        auto inside = [start, end](const TranscriptSegment& s) {
            const double middle = (s.start + s.end) / 2;
            return middle >= start && middle <= end;
        };
        std::vector<TranscriptSegment> heard;
        std::copy_if(transcript.segments.begin(), transcript.segments.end(), std::back_inserter(heard), inside);
        std::vector<TranscriptSegment> unprimed =
            recognise_piece(model, stretch_of(wav, start, end), start, plain, cancel_event);
        std::erase_if(unprimed, [](const TranscriptSegment& s) { return s.words.empty(); });
        const std::vector<SpeechStretch> window{{start, end}};
        const qsizetype before = spoken_characters_of(heard);
        const qsizetype after = spoken_characters_of(unprimed);
        const bool fuller = !unprimed.empty() &&
                            (after >= 2 * before || (after >= before && longest_unheard_speech(unprimed, window) <=
                                                                            longest_unheard_speech(heard, window) / 2));
        QString primed_text, unprimed_text;
        for (const TranscriptSegment& s : heard) primed_text += s.text;
        for (const TranscriptSegment& s : unprimed) unprimed_text += s.text;
        trace << QStringLiteral("heard again %1–%2 「%3」 without the prompt: 「%4」%5 [%6 s]")
                     .arg(start, 0, 'f', 2)
                     .arg(end, 0, 'f', 2)
                     .arg(primed_text, unprimed_text, fuller ? QStringLiteral(" kept") : QString())
                     .arg(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 0, 'f', 2);
        if (!fuller) continue;
        const auto at = std::find_if(transcript.segments.begin(), transcript.segments.end(),
                                     [start](const TranscriptSegment& s) { return (s.start + s.end) / 2 >= start; });
        const auto position = at - transcript.segments.begin();
        std::erase_if(transcript.segments, inside);
        transcript.segments.insert(transcript.segments.begin() + position, unprimed.begin(), unprimed.end());
    }
    return trace;
}

// A marker the primed recogniser wrote in mid-sentence may be a similar word heard as a marker
// (「第三者」 as 「第三章」). Such a segment is recognised again without the prompt; the unprimed
// version is kept when it holds fewer markers. Returns one line per segment heard again.
QStringList hear_doubtful_markers_again(const asr::WhisperModel& model, WhisperWavReader& wav,
                                        const asr::BatchedOptions& primed, Transcript& transcript,
                                        const ChapterPattern& pattern, const CancelEvent* cancel_event) {
    QStringList trace;
    asr::BatchedOptions plain = second_opinion(primed);
    plain.voice_filter = false;  // one chunk: the segment as it was found
    for (const std::size_t s : segments_with_markers_in_mid_sentence(transcript.segments, pattern)) {
        throw_if_cancelled(cancel_event);
        TranscriptSegment& segment = transcript.segments[s];
        const double end = std::min(segment.end, segment.start + 30.0);
        if (end <= segment.start) continue;
        const std::vector<TranscriptSegment> pieces =
            recognise_piece(model, stretch_of(wav, segment.start, end), segment.start, plain, cancel_event);
        TranscriptSegment unprimed{segment.start, segment.end, QString(), {}};
        for (const TranscriptSegment& piece : pieces) {
            unprimed.text += piece.text;
            unprimed.words.insert(unprimed.words.end(), piece.words.begin(), piece.words.end());
        }
        const bool fewer = !unprimed.words.empty() && match_time_from_words(unprimed.words, pattern).size() <
                                                          match_time_from_words(segment.words, pattern).size();
        trace << QStringLiteral("heard again %1 「%2」 without the prompt: 「%3」%4")
                     .arg(segment.start, 0, 'f', 2)
                     .arg(segment.text, unprimed.text, fewer ? QStringLiteral(" kept") : QString());
        if (fewer) segment = std::move(unprimed);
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
    RecogniserCache& cache = recogniser_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.model && cache.model_size == model_size) return cache.model;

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
            throw;
        } catch (const std::exception&) {
            std::throw_with_nested(OperationFailure(model_download_failed_message()));
        }
    }
    cache.model = model;
    cache.model_size = model_size;
    return model;
}

QString loaded_model_size() {
    RecogniserCache& cache = recogniser_cache();
    std::lock_guard lock(cache.mutex);
    return cache.model ? cache.model_size : QString();
}

void forget_recogniser() {
    RecogniserCache& cache = recogniser_cache();
    std::lock_guard lock(cache.mutex);
    cache.model.reset();
    cache.model_size.clear();
}

void set_cpu_control_for_tests(std::function<platform::CpuControl()> make_control) {
    cpu_control_factory() = std::move(make_control);
}

}  // namespace detail

void load_recogniser(const QString& model_size, const std::function<void(const QString&)>& report,
                     const CancelEvent* cancel_event) {
    detail::get_pipeline(model_size, report, cancel_event);
}

Transcript transcribe(const QString& wav_path, const QString& model_size, const TranscribeProgress& progress_callback,
                      const CancelEvent* cancel_event, const std::function<void(const QString&)>& report,
                      std::variant<bool, platform::SpeedQuery> prioritize_speed, const TranscribeOptions& options) {
    // Loading and reading happen at the normal priority; only recognition itself is guarded.
    const std::shared_ptr<const asr::WhisperModel> model = detail::get_pipeline(model_size, report, cancel_event);
    // The recording stays on disk: the engine reads it piece by piece, and marker recovery reads
    // the stretches it scores, so that memory does not grow with the recording's length.
    WhisperWavReader wav(wav_path);
    throw_if_cancelled(cancel_event);

    const auto& make_control = cpu_control_factory();
    const AllThreadsAfterwards all_threads_afterwards{model};
    const platform::ConsiderateCpuUse guard(
        std::move(prioritize_speed),
        informing_model(make_control ? make_control() : platform::system_cpu_control(), model));
    // The product's request: the voice filter, batches of chunks through the greedy decoder (beam 1),
    // word times; the model computes in 8-bit integers on one thread per physical core (load_model).
    asr::BatchedOptions request;
    request.language = "ja";
    request.word_timestamps = true;
    request.voice_filter = true;
    request.voice_filter_model = fs_path(voice_filter_model_path());
    const bool markers = options.marker_recovery && options.chapter_template;
    request.initial_prompt = (options.initial_prompt.isEmpty() && markers ? marker_prompt(*options.chapter_template)
                                                                          : options.initial_prompt)
                                 .toStdString();
    // The engine tells the share of its work done, piece by piece; it is reported as seconds of
    // the recording.
    const double duration = wav.duration();
    if (progress_callback)
        request.progress = [&progress_callback, duration](double share) {
            progress_callback(share * duration, duration);
        };
    std::optional<asr::Transcription> started;
    try {
        started.emplace(model->transcribe_batched(
            asr::SampleSource{wav.frames(), [&wav](std::int64_t first, std::span<float> out) { wav.read(first, out); }},
            request, [cancel_event] { return is_cancelled(cancel_event); }));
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
    }
    // The engine stops between windows once asked; that is a cancellation too.
    if (transcription.stopped()) throw ProcessCancelled();
    const std::vector<std::vector<asr::SpeechStretch>> speech_chunks = transcription.speech_chunks();
    // The batches' memory (the decoder's keys and values of eight chunks) is not needed by what
    // follows, which recognises stretches again with its own.
    started.reset();
    throw_if_cancelled(cancel_event);
    if (markers) {
        const auto began = std::chrono::steady_clock::now();
        const MarkerScorer score = [&](double start, double end, const std::vector<QString>& texts) {
            throw_if_cancelled(cancel_event);
            std::vector<std::string> utf8;
            utf8.reserve(texts.size());
            for (const QString& t : texts) utf8.push_back(t.toStdString());
            return model->score_texts(wav.read_between(start, end), utf8, {}, "ja", true);
        };
        // Windows the prompt cut short are heard again first, so that their markers are checked too.
        const bool primed = !request.initial_prompt.empty();
        const QStringList heard_again =
            primed ? hear_short_windows_again(*model, wav, request, speech_chunks, transcript, cancel_event)
                   : QStringList();
        HearAgain hear_doubtful;
        if (primed)
            hear_doubtful = [&](Transcript& heard, const ChapterPattern& pattern) {
                return hear_doubtful_markers_again(*model, wav, request, heard, pattern, cancel_event);
            };
        RecoveryReport report = recover_chapter_markers(transcript, *options.chapter_template, score, hear_doubtful);
        throw_if_cancelled(cancel_event);
        if (options.recovery_report) {
            report.trace = heard_again + report.trace;
            report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            *options.recovery_report = report;
        }
    }
    return transcript;
}

}  // namespace hakowake
