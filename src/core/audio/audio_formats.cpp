// Format knowledge of the media tools: probing ffmpeg's description of a file, conversion,
// matching silence, lead silence and the joins (stream copy, one re-encode, filter).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace hakowake {

namespace {

// The encoder that writes a stream of each codec we can produce (silence, converted clips).
QString silence_encoder_for(const QString& codec) {
    // The left name is what ffmpeg prints when it describes a stream, the right one the encoder to
    // request; they differ for mp3 and vorbis. A codec outside the table yields an empty string,
    // which both callers turn into an OperationFailure.
    static const std::pair<const char16_t*, const char16_t*> table[] = {
        {u"mp3", u"libmp3lame"},      {u"aac", u"aac"}, {u"flac", u"flac"}, {u"vorbis", u"libvorbis"},
        {u"pcm_s16le", u"pcm_s16le"},
    };
    for (const auto& [c, encoder] : table)
        if (codec == QStringView(c)) return QString::fromUtf16(encoder);
    return {};
}

// Lowest precision first; the joins decode to the highest rank any part needs.
int pcm_rank(const QString& codec) {
    // Other names rank 0 like 16-bit PCM, so they cannot displace the pcm_s16le that
    // concat_via_pcm starts from.
    if (codec == u"pcm_s32le") return 2;
    if (codec == u"pcm_s24le") return 1;
    return 0;
}

#ifdef _WIN32
constexpr char kLineBreak[] = "\r\n";
#else
constexpr char kLineBreak[] = "\n";
#endif

// One "file '...'" line per part. Inside the quotes a quote becomes '\'' (close, escaped quote,
// reopen), so every character a file name can hold reaches the concat demuxer unchanged. A line
// break cannot be written at all (the demuxer splits lines before it unquotes), and a name that
// holds one could smuggle further directives into the list, so such a path is refused.
void write_concat_list(const QStringList& paths, const QString& list_path) {
    // The whole text is built before the list file is opened, so a refused name leaves no new or
    // half-written list behind.
    QByteArray text;
    for (const QString& part : paths) {
        const QFileInfo info(part);
        // The concat demuxer resolves a relative name against the list's folder, not the current
        // one, so the list needs absolute paths. canonicalFilePath() is empty for a file that does
        // not exist; the absolute path then stands in.
        QString resolved = info.canonicalFilePath();
        if (resolved.isEmpty()) resolved = info.absoluteFilePath();
        resolved = QDir::fromNativeSeparators(resolved);
        for (const QChar c : resolved) {
            // The resolved path is what gets checked, since following a link can lead to a name
            // that the given path does not show.
            if (c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x85) ||
                c == QChar(0x0B) || c == QChar(0x0C) || c.isNull()) {
                throw OperationFailure(
                    QStringLiteral("改行などの制御文字を含む名前のファイルは連結できません。名前を変えてください: %1")
                        .arg(part));
            }
        }
        // For example, a'b.wav is written as file 'a'\''b.wav'.
        resolved.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        text += "file '" + resolved.toUtf8() + "'" + kLineBreak;
    }
    QFile file(list_path);
    // The flush brings a write error out here instead of later in ffmpeg. The reason is read
    // before close(), which resets the error string.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(list_path);
        throw OsError(QStringLiteral("ファイルを書き込めません: %1 (%2)").arg(list_path, reason));
    }
    file.close();
}

// Named after the output, so joins to outputs with different stems can share a work folder. A
// later join with the same stem overwrites the list.
QString list_path_for(const QString& out_path, const QString& work_dir) {
    return QDir(work_dir).filePath(QStringLiteral("_concat_list_") + file_stem(out_path) + QStringLiteral(".txt"));
}

void run_concat_demuxer(const QString& list_path, const QStringList& codec_args, const QString& out_path,
                        const CancelEvent* cancel_event) {
    // The list holds absolute paths, which the demuxer refuses unless it is given -safe 0. The
    // codec arguments come after the input because ffmpeg applies options to the file that follows
    // them.
    QStringList args{QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"),
                     QStringLiteral("0"),  QStringLiteral("-i"),     list_path};
    args += codec_args;
    args += detail::large_wav_args(out_path);
    args << out_path;
    detail::run_ffmpeg(args, cancel_event);
}

}  // namespace

// ---- Probing --------------------------------------------------------------------------------

QString to_text(const AudioFormat& fmt) {
    return QStringLiteral("AudioFormat(codec='%1', sample_rate=%2, channels=%3)")
        .arg(fmt.codec)
        .arg(fmt.sample_rate)
        .arg(fmt.channels);
}

// Works on the first audio stream line that fits the pattern. "Stream #0:0(und): Audio: aac (LC),
// 44100 Hz, stereo, fltp" gives codec aac, rate 44100 and 2 channels; the parenthesised profile is
// skipped. The result is empty if no line fits or the channel layout is not understood.
std::optional<AudioFormat> detail::parse_audio_format(const QString& stderr_text) {
    static const QRegularExpression stream_re(QStringLiteral(
        R"re(Stream #\d+:\d+(?:\[[^\]]*\])?(?:\([^)]*\))?: Audio: (\S+?)(?:\s*\([^)]*\))*, (\d+) Hz, ([^,]+),)re"));
    static const QRegularExpression channels_re(QStringLiteral(R"re(^(\d+) channels?$)re"));
    const QRegularExpressionMatch m = stream_re.match(stderr_text);
    if (!m.hasMatch()) return std::nullopt;
    AudioFormat fmt;
    fmt.codec = m.captured(1);
    bool ok = false;
    fmt.sample_rate = m.captured(2).toInt(&ok);
    // A number too large for int makes the whole format unknown instead of passing on a rate of 0.
    if (!ok) return std::nullopt;
    const QString layout = m.captured(3).trimmed();
    // ffmpeg may print a count in place of a layout name. "6 channels" is accepted here as 6,
    // though the functions that encode to a given format take only 1 or 2.
    if (const QRegularExpressionMatch c = channels_re.match(layout); c.hasMatch()) {
        fmt.channels = c.captured(1).toInt(&ok);
        if (!ok) return std::nullopt;
    } else if (layout == u"mono") {
        fmt.channels = 1;
    } else if (layout == u"stereo") {
        fmt.channels = 2;
    } else {
        // Named layouts beyond mono and stereo, such as 5.1, end here.
        return std::nullopt;
    }
    return fmt;
}

// Given an input and no output, ffmpeg prints the description and exits with an error code. That
// is why this uses run_ffmpeg_process and not run_ffmpeg, which would throw. A file that ffmpeg
// cannot open simply gives no format.
std::optional<AudioFormat> probe_audio_format(const QString& path, const CancelEvent* cancel_event) {
    return detail::parse_audio_format(
        detail::run_ffmpeg_process({QStringLiteral("-i"), path}, cancel_event).error_text);
}

// One ffmpeg run serves both parsers. Either result can be missing without the other, for instance
// when the file has a duration but no audio stream.
MediaProbe probe_media(const QString& path, const CancelEvent* cancel_event) {
    const QString text = detail::run_ffmpeg_process({QStringLiteral("-i"), path}, cancel_event).error_text;
    return MediaProbe{detail::parse_duration(text), detail::parse_audio_format(text)};
}

// Picks the PCM width from the sample format that ffmpeg prints after the layout. "flac, 48000 Hz,
// stereo, s32 (24 bit)" gives pcm_s24le, because 24-bit samples travel in 32-bit containers; a
// plain s32 or s32p gives pcm_s32le. Other formats, and text without a match, give pcm_s16le.
QString detail::parse_pcm_codec(const QString& stderr_text) {
    static const QRegularExpression sample_fmt_re(
        QStringLiteral(R"re(Stream #\d+:\d+.*?: Audio: [^\n]*?, \d+ Hz, [^,\n]+, (\w+)(?: \((\d+) bit\))?)re"));
    const QRegularExpressionMatch m = sample_fmt_re.match(stderr_text);
    if (!m.hasMatch()) return QStringLiteral("pcm_s16le");
    if (m.captured(1).startsWith(u"s32"))
        return m.captured(2) == u"24" ? QStringLiteral("pcm_s24le") : QStringLiteral("pcm_s32le");
    return QStringLiteral("pcm_s16le");
}

QString detail::pcm_codec_for(const QString& path, const CancelEvent* cancel_event) {
    return detail::parse_pcm_codec(detail::run_ffmpeg_process({QStringLiteral("-i"), path}, cancel_event).error_text);
}

// ---- Conversion and generated audio ---------------------------------------------------------

void convert_wav_format(const QString& src_path, const QString& out_path, int sample_rate, int channels,
                        const CancelEvent* cancel_event) {
    detail::run_ffmpeg({QStringLiteral("-i"), src_path, QStringLiteral("-ar"), QString::number(sample_rate),
                        QStringLiteral("-ac"), QString::number(channels), QStringLiteral("-c:a"),
                        QStringLiteral("pcm_s16le"), QStringLiteral("-rf64"), QStringLiteral("auto"), out_path},
                       cancel_event);
}

// The target is checked before ffmpeg starts, so an unsupported codec or channel count leaves
// out_path untouched.
void convert_audio_to_format(const QString& src_path, const QString& out_path, const AudioFormat& fmt,
                             const CancelEvent* cancel_event, bool normalize) {
    const QString encoder = silence_encoder_for(fmt.codec);
    if (encoder.isEmpty() || (fmt.channels != 1 && fmt.channels != 2))
        throw OperationFailure(QStringLiteral("音声合成クリップの形式を変換できません: %1").arg(to_text(fmt)));
    QStringList args{QStringLiteral("-i"), src_path};
    // loudnorm can hand its audio on at 192 kHz, so the -ar that follows is also what brings the
    // clip back to the target rate.
    if (normalize) args << QStringLiteral("-af") << QStringLiteral("loudnorm=I=-18:TP=-2:LRA=7");
    args << QStringLiteral("-ar") << QString::number(fmt.sample_rate) << QStringLiteral("-ac")
         << QString::number(fmt.channels) << QStringLiteral("-c:a") << encoder << out_path;
    detail::run_ffmpeg(args, cancel_event);
}

// Takes codec, rate and channel count from the reference, so that the clip can be joined to it by
// stream copy. A 44100 Hz stereo mp3 leads to the source anullsrc=r=44100:cl=stereo and the
// encoder libmp3lame.
void make_matching_silence(const QString& reference_path, const QString& out_path, double seconds,
                           const CancelEvent* cancel_event) {
    const std::optional<AudioFormat> fmt = probe_audio_format(reference_path, cancel_event);
    const QString encoder = fmt ? silence_encoder_for(fmt->codec) : QString();
    if (!fmt || encoder.isEmpty() || (fmt->channels != 1 && fmt->channels != 2))
        throw OperationFailure(QStringLiteral("無音クリップの形式を決定できません: %1").arg(reference_path));
    const QString source = QStringLiteral("anullsrc=r=%1:cl=%2")
                               .arg(fmt->sample_rate)
                               .arg(fmt->channels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"));
    // anullsrc has no end of its own; without -t the run would not finish.
    detail::run_ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source,
                        QStringLiteral("-t"), format_number(seconds), QStringLiteral("-c:a"), encoder, out_path},
                       cancel_event);
}

void add_lead_silence(const QString& src_wav_path, const QString& out_wav_path, double silence_seconds,
                      const CancelEvent* cancel_event) {
    // Whole milliseconds, fraction dropped: 2.0005 s is a delay of 2000.
    const auto ms = static_cast<long long>(std::trunc(silence_seconds * 1000.0));
    // With all=1 the single delay applies to the whole set of channels. Without it adelay would
    // shift just the first one and put a stereo recording out of step.
    detail::run_ffmpeg(
        QStringList{QStringLiteral("-i"), src_wav_path, QStringLiteral("-af"),
                    QStringLiteral("adelay=%1:all=1").arg(ms), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")} +
            detail::large_wav_args(out_wav_path) + QStringList{out_wav_path},
        cancel_event);
}

// ---- Joining --------------------------------------------------------------------------------

void concat_stream_copy(const QStringList& paths, const QString& out_path, const QString& work_dir,
                        const CancelEvent* cancel_event) {
    // Despite the function's name, .ogg and .flac outputs are decoded and encoded once. For the
    // others the packets are copied as they are, so the parts must already agree in codec, rate
    // and channels.
    if (!detail::concat_reencode_args(out_path).isEmpty()) {
        detail::concat_via_pcm(paths, out_path, work_dir, cancel_event);
        return;
    }
    const QString list_path = list_path_for(out_path, work_dir);
    write_concat_list(paths, list_path);
    run_concat_demuxer(list_path, {QStringLiteral("-c"), QStringLiteral("copy")}, out_path, cancel_event);
}

// Probes the parts, decodes each to a PCM WAV in work_dir, then joins and encodes those in one
// run. The decode changes neither rate nor channel count, so parts that differ there must be
// converted beforehand.
void detail::concat_via_pcm(const QStringList& paths, const QString& out_path, const QString& work_dir,
                            const CancelEvent* cancel_event) {
    // Every precision is known before the first decode, so that all parts decode alike.
    QString codec = QStringLiteral("pcm_s16le");
    for (const QString& part : paths) {
        const QString c = detail::pcm_codec_for(part, cancel_event);
        // Keeps the widest format met so far: parts of 16, 24 and 16 bits all decode to pcm_s24le.
        if (pcm_rank(c) > pcm_rank(codec)) codec = c;
    }

    const QString stem = file_stem(out_path);
    QStringList decoded;
    // Deletes the decoded files on return and on a throw alike. It holds a reference, so names
    // added later are covered, and it must be declared after `decoded` to be destroyed before it.
    struct RemoveDecoded {
        QStringList& files;
        ~RemoveDecoded() {
            for (const QString& f : files) QFile::remove(f);
        }
    } remove_decoded{decoded};

    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString target = QDir(work_dir).filePath(QStringLiteral("_concat_pcm_%1_%2.wav").arg(stem).arg(i));
        // Recorded before the decode runs, so that a partial file from a failed or cancelled run
        // is removed as well.
        decoded << target;
        detail::run_ffmpeg({QStringLiteral("-i"), paths[i], QStringLiteral("-c:a"), codec, target}, cancel_event);
    }
    const QString list_path = list_path_for(out_path, work_dir);
    write_concat_list(decoded, list_path);
    run_concat_demuxer(list_path, detail::concat_reencode_args(out_path), out_path, cancel_event);
}

void concat_wavs(const QStringList& wav_paths, const QString& out_wav_path, const QString& work_dir,
                 const CancelEvent* cancel_event) {
    std::vector<WavInfo> infos;
    infos.reserve(static_cast<std::size_t>(wav_paths.size()));
    // A part that is not an integer PCM WAV throws here, before anything is converted.
    for (const QString& p : wav_paths) infos.push_back(read_wav_info(p));

    // The sample width is compared too: a stream copy of 16-bit and 24-bit PCM into one file would
    // read the later parts with the first part's width, which turns them into noise.
    const auto same_layout = [](const WavInfo& a, const WavInfo& b) {
        return a.sample_rate == b.sample_rate && a.channels == b.channels && a.sample_width == b.sample_width;
    };
    // With an empty list all_of returns true without calling the lambda, so front() is not
    // evaluated on an empty vector.
    const bool all_equal =
        std::all_of(infos.begin(), infos.end(), [&](const WavInfo& info) { return same_layout(info, infos.front()); });
    QStringList parts = wav_paths;
    // Parts that agree skip the conversion and keep their width; a set made up of 24-bit files
    // stays 24-bit.
    if (!all_equal) {
        int rate = 0;
        int channels = 0;
        // The two maxima are taken separately, so the target may match no part: 44100 Hz stereo
        // with 48000 Hz mono gives 48000 Hz stereo, and both are converted.
        for (const WavInfo& info : infos) {
            rate = std::max(rate, info.sample_rate);
            channels = std::max(channels, info.channels);
        }
        const QString stem = file_stem(out_wav_path);
        for (qsizetype i = 0; i < wav_paths.size(); ++i) {
            const WavInfo& info = infos[static_cast<std::size_t>(i)];
            // convert_wav_format writes 16-bit PCM, so only 16-bit inputs can stay as they are.
            if (info.sample_rate == rate && info.channels == channels && info.sample_width == 2) continue;
            const QString target = QDir(work_dir).filePath(QStringLiteral("_concat_norm_%1_%2.wav").arg(stem).arg(i));
            convert_wav_format(wav_paths[i], target, rate, channels, cancel_event);
            // Replaced at the same index, which preserves the playing order; the caller's file is
            // not modified.
            parts[i] = target;
        }
    }
    concat_stream_copy(parts, out_wav_path, work_dir, cancel_event);
}

// Decodes both inputs and joins them in a filter, so unlike the stream copy it accepts clips of
// different codecs. No encoder is named; ffmpeg chooses one from out_path's extension. out_path
// must differ from both inputs, because ffmpeg cannot edit a file in place.
void append_audio_clip(const QString& base_path, const QString& clip_path, const QString& out_path,
                       const CancelEvent* cancel_event) {
    detail::run_ffmpeg({QStringLiteral("-i"), base_path, QStringLiteral("-i"), clip_path,
                        QStringLiteral("-filter_complex"), QStringLiteral("[0:a][1:a]concat=n=2:v=0:a=1[out]"),
                        QStringLiteral("-map"), QStringLiteral("[out]"), out_path},
                       cancel_event);
}

}  // namespace hakowake
