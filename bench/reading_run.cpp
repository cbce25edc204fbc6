// The whole reading run on a recording of twenty-odd minutes (Open JTalk chapters between long
// stretches of music-like tone and silence), against one plain ffmpeg decode of the same input,
// measured side by side in one run. Prints its figures last as "name: value", among them the peak
// memory per hour of audio and the peak of each stage (sampled every 50 ms), so that whatever grows
// with the recording's length shows up.
//   bench_reading_run [--minutes M] [--model SIZE] [--verbose]
//   (default 21 minutes and the build's default model; --verbose prints each decision of the marker help)
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/audio/audio_io.h"
#include "core/chapters/marker_recovery_stage.h"
#include "core/errors.h"
#include "core/recognition/transcribe.h"
#include "core/runs/recording_runs.h"

using namespace hakowake;

namespace {

constexpr const char* kSentences[] = {
    "むかしむかし、ある村に、おじいさんとおばあさんが住んでいました。",
    "おじいさんは山へしばかりに、おばあさんは川へせんたくに行きました。",
    "春になると、町のはずれの桜並木は、朝早くから花見の人でにぎわいます。",
    "少年は古い地図を広げて、祖父が話していた島の場所を指でたどりました。",
    "雨の日の図書館は静かで、窓をたたく音だけが部屋の中に響いていました。",
    "駅前の小さなパン屋では、毎朝六時に焼きたてのパンが店先に並びます。",
    "冬の夜、家族はこたつを囲んで、遠い国から届いた手紙を読み返しました。",
    "彼女は長い坂道を自転車で下りながら、海の向こうに沈む夕日を見ていました。",
    "博物館の奥には、千年前の人々が使っていた土器や道具が並べられています。",
    "夏休みの最後の日、子どもたちは川原に集まって、花火を打ち上げました。",
    "山の上の天文台からは、晴れた夜に数えきれないほどの星が見えるそうです。",
    "祭りの太鼓の音が聞こえてくると、村の人々は仕事の手を止めて外に出ました。",
};
constexpr int kSentenceCount = static_cast<int>(std::size(kSentences));

void ffmpeg(const QStringList& args) {
    detail::run_ffmpeg(
        QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")} + args);
}

void speak(const QString& text, const QString& out_wav) {
    QTemporaryFile input;
    if (!input.open()) throw OsError(QStringLiteral("temporary file"));
    input.write(text.toUtf8());
    input.flush();
    const ProcessOutput out = detail::run_process(
        {QStringLiteral("open_jtalk"), QStringLiteral("-x"), QStringLiteral("/var/lib/mecab/dic/open-jtalk/naist-jdic"),
         QStringLiteral("-m"),
         QStringLiteral("/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice"),
         QStringLiteral("-ow"), out_wav, input.fileName()});
    if (out.exit_code != 0) throw OperationFailure(QStringLiteral("open_jtalk: ") + out.error_text);
}

// The stages as the run reports them: the line that opens each, and the name printed for it.
struct Stage {
    const char* opening;
    const char* name;
};
const Stage kStages[] = {
    {"音声を取り出し中", "extraction"},
    {"音声を聞き取り中(", "recognition"},
    {"章の区切りを探し中", "chapter_detection"},
    {"章ごとに音声を切り分け中", "chapter_files"},
    {"CDへの割り振りを計算中", "standard_edition"},
    {"CDの入れ替え案内音声を追加中", "standard_pointers"},
    {"すきま埋め版: 無音の切れ目", "fill_layout"},
    {"すきま埋め版: 音声を切り分け中", "fill_files"},
    {"すきま埋め版: 次のCD", "fill_pointers"},
    {"完了しました", "end"},
};

QString load_average() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

double peak_mb(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The resident memory now, from /proc/self/statm (pages).
double resident_mb() {
    QFile file(QStringLiteral("/proc/self/statm"));
    if (!file.open(QIODevice::ReadOnly)) return 0.0;
    const long long pages = QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 1, 1).toLongLong();
    return static_cast<double>(pages) * 4096.0 / (1024.0 * 1024.0);
}

double seconds_of(const QElapsedTimer& timer) { return static_cast<double>(timer.elapsed()) / 1000.0; }

}  // namespace

int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 21.0;
    QString model = default_model_size();
    const QStringList args = QCoreApplication::arguments();
    const bool verbose = args.contains(QStringLiteral("--verbose"));
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QStringLiteral("--minutes")) minutes = args[i + 1].toDouble();
        if (args[i] == QStringLiteral("--model")) model = args[i + 1];
    }

    // Chapters of a few sentences, each followed by about three minutes of tone bursts with pauses.
    QTemporaryDir dir;
    const int chapters = std::max(1, static_cast<int>(std::lround(minutes / 3.3)));
    const double filler = minutes * 60.0 / chapters - 15.0;
    QStringList inputs;
    QString graph;
    for (int c = 0; c < chapters; ++c) {
        const QString voice = dir.filePath(QStringLiteral("voice%1.wav").arg(c));
        // Every chapter says other sentences: the recogniser drops a passage that repeats one it
        // has just heard in the same window, which no real reading asks of it.
        speak(QStringLiteral("第%1章。%2%3")
                  .arg(c + 1)
                  .arg(QString::fromUtf8(kSentences[(2 * c) % kSentenceCount]),
                       QString::fromUtf8(kSentences[(2 * c + 1) % kSentenceCount])),
              voice);
        inputs << QStringLiteral("-i") << voice << QStringLiteral("-f") << QStringLiteral("lavfi")
               << QStringLiteral("-t") << format_number(filler) << QStringLiteral("-i")
               << QStringLiteral("aevalsrc=0.2*sin(2*PI*330*t)*gt(mod(t\\,20)\\,2):s=48000");
        graph += QStringLiteral("[%1:a]aresample=44100[s%1];[%2:a]aresample=44100[s%2];").arg(2 * c).arg(2 * c + 1);
    }
    for (int i = 0; i < 2 * chapters; ++i) graph += QStringLiteral("[s%1]").arg(i);
    graph += QStringLiteral("concat=n=%1:v=0:a=1,aformat=channel_layouts=stereo[out]").arg(2 * chapters);
    const QString input = dir.filePath(QStringLiteral("朗読.mp3"));
    ffmpeg(inputs + QStringList{QStringLiteral("-filter_complex"), graph, QStringLiteral("-map"),
                                QStringLiteral("[out]"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                                QStringLiteral("-b:a"), QStringLiteral("128k"), input});
    const double recording_seconds = get_audio_duration(input);
    std::fprintf(stderr, "%d chapters, %.1f min of audio, model %s\n", chapters, recording_seconds / 60.0,
                 qPrintable(model));

    QElapsedTimer timer;
    timer.start();
    ffmpeg({QStringLiteral("-i"), input, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    const double decode_seconds = seconds_of(timer);

    // Recognition timed inside the run, through the recogniser seam, with the marker help the run
    // itself gives it (the template as a prompt, then verification and recovery).
    double recognition_seconds = 0.0;
    ReadingOptions options;
    options.cd_fill_mode = true;
    options.model_size = model;
    RecoveryReport recovery;
    TranscribeOptions markers;
    markers.chapter_template = default_chapter_template();
    markers.recovery_report = &recovery;
    const Recognizer real = default_recognizer(markers);
    options.recognizer = [&](const QString& wav, const QString& size, const TranscribeProgress& progress,
                             const CancelEvent* cancel, const ReportCallback& report,
                             const std::variant<bool, platform::SpeedQuery>& speed) {
        QElapsedTimer t;
        t.start();
        Transcript transcript = real(wav, size, progress, cancel, report, speed);
        recognition_seconds = seconds_of(t);
        return transcript;
    };
    RunContext context;
    std::mutex mutex;
    std::vector<std::pair<const char*, double>> openings;  // stage name, seconds into the run
    std::vector<double> stage_peaks;                       // resident memory's peak per opened stage
    context.report = [&](const RunReport& r) {
        std::fprintf(stderr, "%s\n", qPrintable(report_line(r)));
        const std::lock_guard lock(mutex);
        for (const Stage& stage : kStages) {
            if (!r.text.contains(QString::fromUtf8(stage.opening))) continue;
            openings.emplace_back(stage.name, seconds_of(timer));
            stage_peaks.push_back(resident_mb());
        }
    };
    std::jthread sampler([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const double now = resident_mb();
            {
                const std::lock_guard lock(mutex);
                if (!stage_peaks.empty()) stage_peaks.back() = std::max(stage_peaks.back(), now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const QString load_before = load_average();
    timer.restart();
    const ProcessResult result = process_video(input, options, context);
    const double run_seconds = seconds_of(timer);
    sampler.request_stop();
    sampler.join();
    const double other_seconds = run_seconds - recognition_seconds;

    std::printf("recording_minutes: %.1f\n", recording_seconds / 60.0);
    std::printf("chapters_found: %lld of %d\n", static_cast<long long>(result.chapter_files.size()), chapters);
    std::printf("ffmpeg_decode_seconds: %.2f\n", decode_seconds);
    std::printf("run_seconds: %.2f\n", run_seconds);
    std::printf("recognition_seconds: %.2f\n", recognition_seconds);
    std::printf("recognition_share: %.3f\n", recognition_seconds / run_seconds);
    std::printf("non_recognition_seconds: %.2f\n", other_seconds);
    std::printf("marker_help_seconds: %.2f\n", recovery.seconds);
    std::printf("marker_help_share: %.3f\n", recovery.seconds / std::max(1e-9, recognition_seconds - recovery.seconds));
    std::printf("markers_corrected: %d of %d verified\n", recovery.markers_corrected, recovery.markers_verified);
    std::printf("markers_recovered: %d at %d openings (%d scored whole)\n", recovery.markers_recovered,
                recovery.openings_glanced, recovery.openings_scored);
    std::printf("peak_memory_mb: %.0f\n", peak_mb(RUSAGE_SELF));
    std::printf("peak_memory_mb_per_hour: %.0f\n", peak_mb(RUSAGE_SELF) / (recording_seconds / 3600.0));
    std::printf("peak_child_memory_mb: %.0f\n", peak_mb(RUSAGE_CHILDREN));
    for (std::size_t i = 0; i + 1 < openings.size(); ++i)
        std::printf("stage_%s_seconds: %.2f\n", openings[i].first, openings[i + 1].second - openings[i].second);
    for (std::size_t i = 0; i + 1 < openings.size(); ++i)
        std::printf("stage_%s_peak_memory_mb: %.0f\n", openings[i].first, stage_peaks[i]);
    std::printf("load_average_before: %s\n", qPrintable(load_before));
    std::printf("load_average_after: %s\n", qPrintable(load_average()));
    std::printf("non_recognition_ratio: %.3f\n", other_seconds / decode_seconds);
    if (verbose)
        for (const QString& line : recovery.trace) std::fprintf(stderr, "%s\n", qPrintable(line));
    // What recognition heard, for a look at missed chapter markers.
    for (const TranscriptSegment& s : read_transcript(QDir(result.output_dir).filePath(TRANSCRIPT_FILE_NAME)).segments)
        std::fprintf(stderr, "%8.2f %s\n", s.start, qPrintable(s.text));
    QDir(result.output_dir).removeRecursively();
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const HakowakeError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
