// Finishing 20 chapter files of a one-hour recording, with and without spoken announcements, from
// a PCM WAV and from an MP3 used directly, against one plain ffmpeg copy of the same audio measured
// in the same run. The chapters are made one after another, so the ratios compare work, not the
// number of free cores. Prints its figures last as "name: value".
//   bench_finishing [--seconds S] [--rate R] [--channels C]   (default 3600 s, 44100 Hz, 2)
#include "core/audio/finishing.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <mutex>

#include "core/audio/audio_io.h"

using namespace hakowake;

namespace {

// Also the divisor that turns the recording's length into equal chapters: 3600 s gives 20 of 180 s
// each.
constexpr int kChapters = 20;

// Goes before the other arguments of each ffmpeg call, so that ffmpeg writes only its errors among
// the bench's own lines on stderr.
QStringList quiet() { return {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")}; }

// The baseline for the ratios. With "-c copy" ffmpeg passes the packets on without decoding or
// encoding them, so the time is mostly starting the process, reading and writing. The clock is
// read before the output is deleted, which keeps the deletion out of the figure.
double time_copy(const QString& source, const QString& out) {
    QElapsedTimer timer;
    timer.start();
    detail::run_ffmpeg(quiet() +
                       QStringList{QStringLiteral("-i"), source, QStringLiteral("-c"), QStringLiteral("copy"), out});
    const double seconds = timer.elapsed() / 1000.0;
    QFile::remove(out);
    return seconds;
}

// Makes all chapters of `source` into a fresh folder and returns the seconds it took.
double time_chapters(const QString& source, const QString& ext, double duration, bool announce, const QString& root,
                     int* fallbacks) {
    const QString out_dir = QDir(root).filePath(QStringLiteral("out"));
    const QString tmp = QDir(root).filePath(QStringLiteral("tmp"));
    QDir().mkpath(out_dir);
    QDir().mkpath(tmp);
    std::mutex mutex;
    // Counts each reported line as one fallback, whatever its text. The count is added to the
    // caller's, so it must be set to zero before the first call. The lock keeps count and output
    // in step if lines come from several threads.
    const ReportCallback report = [&](const QString& line) {
        std::lock_guard lock(mutex);
        ++*fallbacks;
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    };
    // Found once, before the clock starts, and handed to each cut.
    const bool is_wav = is_pcm_wav(source);
    const double length = duration / kChapters;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kChapters; ++i) {
        // Two digits, padded with a zero: i = 0 gives "01", i = 19 gives "20".
        const QString name = QStringLiteral("%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        // The end of one chapter is computed just as the start of the next, so no gap or overlap
        // arises: with 180 s chapters, i = 4 runs from 720 to 900 s. The announcement text is
        // built in both modes; only the flag differs.
        cut_with_lead_silence(source, is_wav, ext, tmp, name, i * length, (i + 1) * length, announce,
                              chapter_announcement_text(QStringLiteral("第N章"), true, i + 1),
                              QDir(out_dir).filePath(name + ext), nullptr, report);
    }
    const double seconds = timer.elapsed() / 1000.0;
    // Cleared after the clock is read, so that the next call, which uses the same root, starts
    // with empty folders.
    QDir(out_dir).removeRecursively();
    QDir(tmp).removeRecursively();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double seconds = 3600.0;
    int rate = 44100;
    int channels = 2;
    const QStringList args = QCoreApplication::arguments();
    // Stops one short of the end so that args[i + 1] exists; an option given last, without a
    // value, is ignored.
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QStringLiteral("--seconds")) seconds = args[i + 1].toDouble();
        if (args[i] == QStringLiteral("--rate")) rate = args[i + 1].toInt();
        if (args[i] == QStringLiteral("--channels")) channels = args[i + 1].toInt();
    }

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("full.wav"));
    const QString mp3 = dir.filePath(QStringLiteral("full.mp3"));
    // A reading-like signal: tone bursts with short pauses.
    const QString source = QStringLiteral("aevalsrc=0.3*sin(2*PI*220*t)*gt(mod(t\\,7)\\,0.5):s=%1").arg(rate);
    // The source has no end of its own, so -t sets the length. Its gate is 0 for the first 0.5 s
    // of every 7 s and 1 for the other 6.5 s.
    detail::run_ffmpeg(quiet() + QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                             source, QStringLiteral("-t"), format_number(seconds),
                                             QStringLiteral("-ac"), QString::number(channels), QStringLiteral("-c:a"),
                                             QStringLiteral("pcm_s16le"), wav});
    // Encoded from the WAV, so both sources hold the same audio. Level 9 is LAME's fastest and
    // only shortens this untimed preparation.
    detail::run_ffmpeg(quiet() + QStringList{QStringLiteral("-i"), wav, QStringLiteral("-c:a"),
                                             QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                                             QStringLiteral("128k"), QStringLiteral("-compression_level"),
                                             QStringLiteral("9"), mp3});
    std::fprintf(stderr, "%d chapters of %.0f s of %d Hz, %d channel(s)\n", kChapters, seconds, rate, channels);

    int fallbacks = 0;
    // Each format has its own copy time, taken just before its chapters are made.
    const double wav_copy = time_copy(wav, dir.filePath(QStringLiteral("copy.wav")));
    const double wav_plain = time_chapters(wav, QStringLiteral(".wav"), seconds, false, dir.path(), &fallbacks);
    const double wav_announce = time_chapters(wav, QStringLiteral(".wav"), seconds, true, dir.path(), &fallbacks);
    const double mp3_copy = time_copy(mp3, dir.filePath(QStringLiteral("copy.mp3")));
    const double mp3_plain = time_chapters(mp3, QStringLiteral(".mp3"), seconds, false, dir.path(), &fallbacks);
    const double mp3_announce = time_chapters(mp3, QStringLiteral(".mp3"), seconds, true, dir.path(), &fallbacks);

    // Figures go to stdout and everything else to stderr, so they can be captured alone.
    std::printf("announcement_fallbacks: %d\n", fallbacks);
    std::printf("wav_copy_seconds: %.2f\n", wav_copy);
    std::printf("wav_chapters_seconds: %.2f\n", wav_plain);
    std::printf("wav_chapters_announced_seconds: %.2f\n", wav_announce);
    std::printf("mp3_copy_seconds: %.2f\n", mp3_copy);
    std::printf("mp3_chapters_seconds: %.2f\n", mp3_plain);
    std::printf("mp3_chapters_announced_seconds: %.2f\n", mp3_announce);
    // Above 1 means slower than the copy: 6 s of chapters against a 2 s copy gives 3.000.
    std::printf("wav_chapters_vs_copy: %.3f\n", wav_plain / wav_copy);
    std::printf("wav_chapters_announced_vs_copy: %.3f\n", wav_announce / wav_copy);
    std::printf("mp3_chapters_vs_copy: %.3f\n", mp3_plain / mp3_copy);
    std::printf("mp3_chapters_announced_vs_copy: %.3f\n", mp3_announce / mp3_copy);
    return 0;
}
