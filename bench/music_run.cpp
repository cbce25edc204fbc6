// The music run on a few hours of audio against one plain ffmpeg decode of the same files,
// measured side by side in one run. Prints its figures last as "name: value".
//   bench_music_run [--hours H]   (default 3)
#include "core/runs/music_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "core/audio/audio_io.h"
#include "core/cd_pack.h"

using namespace hakowake;

namespace {

void make_track(const QString& path, double seconds, bool with_silence) {
    // Speech-like tone bursts; the long track gets a silence every 40 s so that its cuts find one.
    const QString source = with_silence ? QStringLiteral("aevalsrc=0.3*sin(2*PI*220*t)*gt(mod(t\\,40)\\,1):s=22050")
                                        : QStringLiteral("sine=frequency=220:sample_rate=22050");
    detail::run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source,
                        QStringLiteral("-t"), format_number(seconds), QStringLiteral("-ac"), QStringLiteral("1"),
                        QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                        QStringLiteral("64k"), path});
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double hours = 3.0;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QStringLiteral("--hours")) hours = args[i + 1].toDouble();

    QTemporaryDir dir;
    QStringList files;
    // One track longer than a CD (it is split at silences), the rest 25-minute tracks.
    const double long_track = 100 * 60;
    files << dir.filePath(QStringLiteral("long.mp3"));
    make_track(files.back(), long_track, true);
    for (double left = hours * 3600 - long_track; left > 0; left -= 25 * 60) {
        files << dir.filePath(QStringLiteral("track%1.mp3").arg(files.size()));
        make_track(files.back(), std::min(left, 25.0 * 60), false);
    }
    std::fprintf(stderr, "%lld tracks, %.1f h of audio\n", static_cast<long long>(files.size()), hours);

    QElapsedTimer timer;
    timer.start();
    for (const QString& f : files)
        detail::run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-i"), f, QStringLiteral("-f"),
                            QStringLiteral("null"), QStringLiteral("-")});
    const double decode_seconds = timer.elapsed() / 1000.0;

    timer.restart();
    const MusicProcessResult result = process_music_files(files);
    const double run_seconds = timer.elapsed() / 1000.0;
    const auto cds = QDir(result.output_dir).entryList({QStringLiteral("CD*")}, QDir::Dirs).size();
    QDir(result.output_dir).removeRecursively();

    // The worst silence search: a full CD of tone without any silence. The windows double from 60 s
    // back to the start of the CD, so the search reads about twice the CD once it has given up.
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    detail::run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("sine=frequency=220:sample_rate=22050"), QStringLiteral("-t"),
                        QStringLiteral("5000"), QStringLiteral("-ac"), QStringLiteral("1"), tone});
    timer.restart();
    const CutResult cut = find_silence_cut(tone, CD_LIMIT_SECONDS, 0.0, 5000.0);
    const double search_seconds = timer.elapsed() / 1000.0;
    timer.restart();
    detail::run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-t"), format_number(CD_LIMIT_SECONDS),
                        QStringLiteral("-i"), tone, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    const double cd_decode_seconds = timer.elapsed() / 1000.0;

    std::printf("cds: %lld\n", static_cast<long long>(cds));
    std::printf("worst_search_found: %s\n", cut.found ? "yes" : "no");
    std::printf("worst_search_seconds: %.2f\n", search_seconds);
    std::printf("one_cd_decode_seconds: %.2f\n", cd_decode_seconds);
    std::printf("worst_search_ratio_to_one_cd_decode: %.3f\n", search_seconds / cd_decode_seconds);
    std::printf("warnings: %lld\n", static_cast<long long>(result.warnings.size()));
    std::printf("ffmpeg_decode_seconds: %.2f\n", decode_seconds);
    std::printf("music_run_seconds: %.2f\n", run_seconds);
    std::printf("time_ratio: %.3f\n", run_seconds / decode_seconds);
    return 0;
}
