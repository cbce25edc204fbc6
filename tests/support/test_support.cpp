#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "core/audio_io.h"

namespace hakowake::test {

void run_ffmpeg(const QStringList& args) {
    QStringList full{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    full += args;
    _run_ffmpeg(full);
}

void make_audio(const QString& out_path, const QString& lavfi_source, double seconds, int sample_rate, int channels,
                const QStringList& codec_args) {
    QStringList args{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), lavfi_source,
                     QStringLiteral("-t"), format_number(seconds), QStringLiteral("-ar"), QString::number(sample_rate),
                     QStringLiteral("-ac"), QString::number(channels)};
    args += codec_args;
    args << out_path;
    run_ffmpeg(args);
}

void make_tone_with_gaps(const QString& out_path, const std::vector<std::pair<double, bool>>& pattern, int sample_rate) {
    // One lavfi input per stretch, joined by the concat filter.
    QStringList args;
    QString graph;
    int i = 0;
    for (const auto& [seconds, silent] : pattern) {
        const QString src = silent ? QStringLiteral("anullsrc=r=%1:cl=mono").arg(sample_rate)
                                   : QStringLiteral("sine=frequency=440:sample_rate=%1").arg(sample_rate);
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-t") << format_number(seconds)
             << QStringLiteral("-i") << src;
        graph += QStringLiteral("[%1:a]").arg(i++);
    }
    graph += QStringLiteral("concat=n=%1:v=0:a=1[out]").arg(i);
    args << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map") << QStringLiteral("[out]")
         << QStringLiteral("-ar") << QString::number(sample_rate) << QStringLiteral("-ac") << QStringLiteral("1")
         << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le") << out_path;
    run_ffmpeg(args);
}

void speak_japanese(const QString& text, const QString& out_wav_path) {
    QTemporaryFile input;
    ASSERT_TRUE(input.open());
    input.write(text.toUtf8());
    input.flush();
    const ProcessOutput out = _run_process(
        {QStringLiteral("open_jtalk"), QStringLiteral("-x"), QStringLiteral("/var/lib/mecab/dic/open-jtalk/naist-jdic"),
         QStringLiteral("-m"), QStringLiteral("/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice"),
         QStringLiteral("-ow"), out_wav_path, input.fileName()});
    ASSERT_EQ(out.exit_code, 0) << out.error_text.toStdString();
}

QStringList entries_with_prefix(const QString& dir, const QString& prefix) {
    QStringList found;
    const auto entries = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : entries)
        if (e.startsWith(prefix)) found << e;
    return found;
}

}  // namespace hakowake::test
