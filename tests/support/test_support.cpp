#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include "core/audio/audio_io.h"

namespace hakowake::test {

void run_ffmpeg(const QStringList& args) {
    QStringList full{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    full += args;
    detail::run_ffmpeg(full);
}

void make_audio(const QString& out_path, const QString& lavfi_source, double seconds, int sample_rate, int channels,
                const QStringList& codec_args) {
    QStringList args{
        QStringLiteral("-f"),  QStringLiteral("lavfi"),  QStringLiteral("-i"),  lavfi_source,
        QStringLiteral("-t"),  format_number(seconds),   QStringLiteral("-ar"), QString::number(sample_rate),
        QStringLiteral("-ac"), QString::number(channels)};
    args += codec_args;
    args << out_path;
    run_ffmpeg(args);
}

void make_tone_with_gaps(const QString& out_path, const std::vector<std::pair<double, bool>>& pattern,
                         int sample_rate) {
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
    const ProcessOutput out = detail::run_process(
        {QStringLiteral("open_jtalk"), QStringLiteral("-x"), QStringLiteral("/var/lib/mecab/dic/open-jtalk/naist-jdic"),
         QStringLiteral("-m"),
         QStringLiteral("/usr/share/hts-voice/nitech-jp-atr503-m001/nitech_jp_atr503_m001.htsvoice"),
         QStringLiteral("-ow"), out_wav_path, input.fileName()});
    ASSERT_EQ(out.exit_code, 0) << out.error_text.toStdString();
}

void write_file(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QStringList entries_with_prefix(const QString& dir, const QString& prefix) {
    QStringList found;
    const auto entries = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : entries)
        if (e.startsWith(prefix)) found << e;
    return found;
}

std::vector<qint16> read_pcm16(const QString& wav_path) {
    const WavInfo info = read_wav_info(wav_path);
    EXPECT_EQ(info.sample_width, 2) << wav_path.toStdString();
    QFile file(wav_path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    file.seek(info.data_offset);
    const QByteArray data = file.read(info.frames * info.channels * 2);
    std::vector<qint16> samples(static_cast<std::size_t>(data.size() / 2));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<unsigned char>(data[static_cast<qsizetype>(i) * 2]);
        const auto hi = static_cast<unsigned char>(data[static_cast<qsizetype>(i) * 2 + 1]);
        samples[i] = static_cast<qint16>(static_cast<quint16>(lo | hi << 8));
    }
    return samples;
}

double max_volume_db(const QString& path, double start, double duration) {
    // Both limits on the input side: an output-side -t would let the filter see the rest of the
    // last packet.
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-ss"), format_number(start)};
    if (duration >= 0) args << QStringLiteral("-t") << format_number(duration);
    args << QStringLiteral("-i") << path << QStringLiteral("-af") << QStringLiteral("volumedetect")
         << QStringLiteral("-f") << QStringLiteral("null") << QStringLiteral("-");
    const ProcessOutput out = detail::run_ffmpeg_process(args);
    EXPECT_EQ(out.exit_code, 0) << out.error_text.toStdString();
    static const QRegularExpression re(QStringLiteral("max_volume:\\s*(-?[\\d.]+|-inf) dB"));
    const auto m = re.match(out.error_text);
    if (!m.hasMatch()) return -200.0;  // volumedetect prints nothing when every sample is zero
    if (m.captured(1) == QStringLiteral("-inf")) return -200.0;
    return m.captured(1).toDouble();
}

QStringList packet_hashes(const QString& path) {
    QTemporaryFile listing;
    EXPECT_TRUE(listing.open());
    listing.close();
    run_ffmpeg({QStringLiteral("-i"), path, QStringLiteral("-map"), QStringLiteral("0:a"), QStringLiteral("-c"),
                QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("framemd5"), listing.fileName()});
    QFile file(listing.fileName());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList hashes;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const QStringList fields = line.split(QLatin1Char(','));
        if (fields.size() >= 6) hashes << fields[4].trimmed() + QLatin1Char(',') + fields[5].trimmed();
    }
    return hashes;
}

}  // namespace hakowake::test
