// Reading the recognition recording of one hour: the memory it takes at its peak against the size of
// the sample array it returns, and its time against one plain read of the same file, in one run.
// Prints its figures last as "name: value".
//   bench_read_whisper_wav [--seconds S]   (default 3600)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/audio/audio_io.h"

using namespace hakowake;

namespace {

// The resident set now and at its peak, in bytes (Linux /proc).
std::pair<double, double> resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double now = 0, peak = 0;
    while (status >> key) {
        double kb = 0;
        if (key == "VmRSS:") status >> kb, now = kb * 1024;
        if (key == "VmHWM:") status >> kb, peak = kb * 1024;
    }
    return {now, peak};
}

// Lets the peak start again from the current resident set.
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double seconds = 3600;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QStringLiteral("--seconds")) seconds = args[i + 1].toDouble();

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("rec.wav"));
    detail::run_ffmpeg({QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                        QStringLiteral("anoisesrc=r=16000:a=0.1"), QStringLiteral("-t"), format_number(seconds),
                        QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"),
                        wav});

    // One plain read of the file, for the time side.
    QElapsedTimer timer;
    timer.start();
    {
        QFile f(wav);
        f.open(QIODevice::ReadOnly);
        QByteArray block(1 << 20, '\0');
        while (f.read(block.data(), block.size()) > 0) {
        }
    }
    const double plain_seconds = timer.elapsed() / 1000.0;

    reset_peak();
    const double before = resident_bytes().first;
    timer.restart();
    const std::vector<float> samples = read_whisper_wav(wav);
    const double read_seconds = timer.elapsed() / 1000.0;
    const double peak = resident_bytes().second;
    const double array_bytes = static_cast<double>(samples.size()) * sizeof(float);

    std::printf("audio_seconds: %.0f\n", samples.size() / 16000.0);
    std::printf("array_mb: %.1f\n", array_bytes / 1e6);
    std::printf("read_seconds: %.3f\n", read_seconds);
    std::printf("plain_read_seconds: %.3f\n", plain_seconds);
    std::printf("read_peak_memory_ratio: %.3f\n", (peak - before) / array_bytes);  // goal: about 1
    std::printf("read_time_ratio: %.2f\n", read_seconds / plain_seconds);
    return 0;
}
