#include "core/audio/finishing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <map>
#include <mutex>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace hakowake {

namespace {

void send(const ReportCallback& report, const QString& line) {
    if (report) report(line);
}

}  // namespace

QString chapter_announcement_text(const QString& chapter_template, bool has_number, int chapter_number,
                                  int continuation_index) {
    QString base;
    if (has_number) {
        base = chapter_template;
        const qsizetype at = base.indexOf(QLatin1Char('N'));
        if (at >= 0) base.replace(at, 1, QString::number(chapter_number));
    } else {
        base = QString::number(chapter_number) + QStringLiteral("番目");
    }
    if (continuation_index <= 0) return base + QStringLiteral("です");
    if (continuation_index == 1) return base + QStringLiteral("の続きです");
    return base + QStringLiteral("の続き") + QString::number(continuation_index) + QStringLiteral("です");
}

namespace {

QString delay_filter(double seconds) {
    // Whole milliseconds, fraction dropped, as add_lead_silence does: 2.0 s is a delay of 2000.
    return QStringLiteral("adelay=%1:all=1").arg(static_cast<long long>(std::trunc(seconds * 1000.0)));
}

// A PCM source in one ffmpeg pass: the input is read from `start` for `end - start` seconds, and
// the lead silence (with the announcement clip and its gap, when one is given) is put before it,
// written as 16-bit PCM. The samples are those of a cut followed by add_lead_silence, or by a
// stream-copy join of silence, clip, gap and cut.
void finish_pcm(const QString& source, double start, double end, const QString& clip, int sample_rate,
                const QString& out_path, const CancelEvent* cancel_event) {
    QStringList args{QStringLiteral("-ss"), format_number(start)};
    const bool empty = end - start <= 0.0;
    // An input length of zero would mean no limit at all; an empty range keeps only what comes before it.
    if (!empty) args << QStringLiteral("-t") << format_number(end - start);
    args << QStringLiteral("-i") << source;
    if (clip.isEmpty()) {
        args << QStringLiteral("-af") << delay_filter(LEAD_SILENCE_SECONDS);
        if (empty) args << QStringLiteral("-t") << format_number(LEAD_SILENCE_SECONDS);
    } else {
        const QString head = QStringLiteral("[1:a]%1,apad=pad_len=%2[head];")
                                 .arg(delay_filter(LEAD_SILENCE_SECONDS))
                                 .arg(std::llround(TTS_ANNOUNCEMENT_GAP_SECONDS * sample_rate));
        args << QStringLiteral("-i") << clip << QStringLiteral("-filter_complex");
        if (empty)
            args << head + QStringLiteral("[head]anull[out]");
        else
            args << head + QStringLiteral("[head][0:a]concat=n=2:v=0:a=1[out]");
        args << QStringLiteral("-map") << QStringLiteral("[out]");
    }
    args << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le") << out_path;
    detail::run_ffmpeg(args, cancel_event);
}

// Silence in the format of a compressed source: the lead silence or the gap after an announcement.
// Such a clip depends only on the source's format and its length, so it is made once per temporary
// folder, source and kind, and shared by every cut made there, pool threads included. A clip whose
// file has gone is made again.
QString shared_silence(const QString& tmp, const QString& source, const QString& kind, double seconds,
                       const CancelEvent* cancel_event) {
    static std::mutex mutex;
    static std::map<QString, QString> made;  // (folder, source, kind) -> clip
    const QString key = tmp + QChar(0) + source + QChar(0) + kind;
    const std::lock_guard lock(mutex);
    const auto known = made.find(key);
    if (known != made.end() && QFileInfo::exists(known->second)) return known->second;
    QString clip =
        QDir(tmp).filePath(kind + QStringLiteral("shared_%1.").arg(made.size()) + QFileInfo(source).suffix().toLower());
    make_matching_silence(source, clip, seconds, cancel_event);
    made[key] = clip;
    return clip;
}

}  // namespace

void cut_with_lead_silence(const QString& full_wav, bool full_is_wav, const QString& out_ext, const QString& tmp,
                           const QString& tmp_stem, double start, double end, bool announce,
                           const QString& announcement_text, const QString& final_path, const CancelEvent* cancel_event,
                           const ReportCallback& report) {
    const QDir work(tmp);
    const QString cut = work.filePath(QStringLiteral("cut_") + tmp_stem + out_ext);
    const QString tts_raw = work.filePath(QStringLiteral("tts_raw_") + tmp_stem + QStringLiteral(".wav"));

    AtomicFile output(final_path);
    const QString& tmp_final_path = output.temp_path();

    // The announcement is all or nothing; only a failure with a user message is forgiven, never a
    // cancellation or an error of the system. Writes the spoken text in `fmt` to `tts`, then runs
    // `then` (the gap after it, where one is made separately); false when it was left out.
    const auto announcement_clip = [&](const AudioFormat& fmt, const QString& tts,
                                       const std::function<void()>& then) -> bool {
        try {
            synthesize_speech(announcement_text, tts_raw, cancel_event);
            // The synthetic voice is usually louder than the reading.
            convert_audio_to_format(tts_raw, tts, fmt, cancel_event, true);
            if (then) then();
            return true;
        } catch (const OperationFailure& e) {
            send(report,
                 QStringLiteral("音声案内の生成に失敗したため、この区間は案内無しで作成しました: ") + e.message());
            return false;
        }
    };

    if (full_is_wav) {
        QString clip;
        const WavInfo info = read_wav_info(full_wav);
        if (announce) {
            // Lead silence and gap are made for mono and stereo only, as for compressed sources.
            if (info.channels != 1 && info.channels != 2)
                throw OperationFailure(QStringLiteral("無音クリップの形式を決定できません: %1").arg(full_wav));
            const QString tts = work.filePath(QStringLiteral("tts_") + tmp_stem + QStringLiteral(".wav"));
            if (announcement_clip({QStringLiteral("pcm_s16le"), info.sample_rate, info.channels}, tts, {})) clip = tts;
        }
        finish_pcm(full_wav, start, end, clip, info.sample_rate, tmp_final_path, cancel_event);
        output.commit();
        return;
    }

    // A compressed source keeps its frames: the range is stream-copied and joined behind clips
    // encoded alike.
    cut_segment_copy(full_wav, cut, start, end, cancel_event);
    QStringList parts{shared_silence(tmp, full_wav, QStringLiteral("silence_"), LEAD_SILENCE_SECONDS, cancel_event)};
    if (announce) {
        const std::optional<AudioFormat> fmt = probe_audio_format(cut, cancel_event);
        const QString tts = work.filePath(QStringLiteral("tts_") + tmp_stem + out_ext);
        if (!fmt) {
            send(report, QStringLiteral("音声案内の生成に失敗したため、この区間は案内無しで作成しました: ") +
                             QStringLiteral("音声の形式を判別できません: %1").arg(cut));
        } else {
            QString gap;
            if (announcement_clip(*fmt, tts, [&] {
                    gap = shared_silence(tmp, full_wav, QStringLiteral("gap_"), TTS_ANNOUNCEMENT_GAP_SECONDS,
                                         cancel_event);
                }))
                parts << tts << gap;
        }
    }
    parts << cut;
    concat_stream_copy(parts, tmp_final_path, tmp, cancel_event);
    output.commit();
}

QString next_cd_announcement_text(int next_cd_index, int total_cds) {
    return QStringLiteral("次はCD%1をご用意ください。全部でCD%2枚です。").arg(next_cd_index).arg(total_cds);
}

void add_next_cd_announcement(const QString& target_path, int cd_index, int total_cds, const QString& tmp,
                              const CancelEvent* cancel_event, const ReportCallback& report) {
    const QString clip =
        QDir(tmp).filePath(QStringLiteral("guidance_") + file_stem(target_path) + QStringLiteral(".wav"));

    AtomicFile output(target_path, QStringLiteral("guidance_"));
    try {
        synthesize_speech(next_cd_announcement_text(cd_index + 1, total_cds), clip, cancel_event);
        append_audio_clip(target_path, clip, output.temp_path(), cancel_event);
    } catch (const OperationFailure& e) {
        send(report,
             QStringLiteral("CD%1の入れ替え案内音声の生成に失敗したため、案内無しのままにしました: ").arg(cd_index) +
                 e.message());
        return;
    }
    output.commit();
}

}  // namespace hakowake
