/*
 * Turns a time range of a recording into a track that opens with silence and, if asked, a spoken
 * announcement, and appends a spoken prompt for the next CD to an existing track. Intermediate
 * clips go into the caller's working folder, while the result is written to the temporary name of
 * an AtomicFile and takes the final name only at commit(). A speech step that fails with
 * OperationFailure costs the announcement alone: the reason goes to the report callback. Other
 * exceptions pass through to the caller, and the AtomicFile removes its temporary on the way.
 */
#include "core/finishing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace hakowake {

namespace {

// An empty callback is allowed; the line is then dropped.
void send(const ReportCallback& report, const QString& line) {
    if (report) report(line);
}

}  // namespace

// Only the first "N" of the template gives way to the number, and a template without one is spoken
// as it stands. "第N章" with number 3 gives "第3章です" for continuation_index 0, "第3章の続きです" for 1 and
// "第3章の続き2です" for 2.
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

void cut_with_lead_silence(const QString& full_wav, bool full_is_wav, const QString& out_ext, const QString& tmp,
                           const QString& tmp_stem, double start, double end, bool announce,
                           const QString& announcement_text, const QString& final_path, const CancelEvent* cancel_event,
                           const ReportCallback& report) {
    const QDir work(tmp);
    // The stem keeps the clips of one track apart from those of another, so calls that share `tmp`
    // need different stems.
    const QString cut = work.filePath(QStringLiteral("cut_") + tmp_stem + out_ext);
    const QString silence = work.filePath(QStringLiteral("silence_") + tmp_stem + out_ext);
    const QString tts_raw = work.filePath(QStringLiteral("tts_raw_") + tmp_stem + QStringLiteral(".wav"));
    const QString tts = work.filePath(QStringLiteral("tts_") + tmp_stem + out_ext);
    const QString gap = work.filePath(QStringLiteral("gap_") + tmp_stem + out_ext);

    AtomicFile output(final_path);
    const QString& tmp_final_path = output.temp_path();

    if (full_is_wav)
        cut_segment(full_wav, cut, start, end, cancel_event);
    else
        cut_segment_copy(full_wav, cut, start, end, cancel_event);

    if (!announce) {
        if (full_is_wav) {
            // The delay filter needs no format knowledge, so any channel count works here.
            add_lead_silence(cut, tmp_final_path, LEAD_SILENCE_SECONDS, cancel_event);
        } else {
            // The silence is modelled on the cut because the join below copies streams without
            // re-encoding, so its parts have to agree in format.
            make_matching_silence(cut, silence, LEAD_SILENCE_SECONDS, cancel_event);
            concat_stream_copy({silence, cut}, tmp_final_path, tmp, cancel_event);
        }
    } else {
        make_matching_silence(cut, silence, LEAD_SILENCE_SECONDS, cancel_event);
        QStringList parts{silence};
        // The announcement is all or nothing; only a failure with a user message is forgiven,
        // never a cancellation or an error of the system.
        try {
            const std::optional<AudioFormat> fmt = probe_audio_format(cut, cancel_event);
            if (!fmt) throw OperationFailure(QStringLiteral("音声の形式を判別できません: %1").arg(cut));
            synthesize_speech(announcement_text, tts_raw, cancel_event);
            // The synthetic voice is usually louder than the reading.
            convert_audio_to_format(tts_raw, tts, *fmt, cancel_event, true);
            make_matching_silence(cut, gap, TTS_ANNOUNCEMENT_GAP_SECONDS, cancel_event);
            // Added together after the last step that can fail, so a failure above leaves the
            // silence as the only part before the cut.
            parts << tts << gap;
        } catch (const OperationFailure& e) {
            send(report,
                 QStringLiteral("音声案内の生成に失敗したため、この区間は案内無しで作成しました: ") + e.message());
        }
        parts << cut;
        concat_stream_copy(parts, tmp_final_path, tmp, cancel_event);
    }

    output.commit();
}

QString next_cd_announcement_text(int next_cd_index, int total_cds) {
    return QStringLiteral("次はCD%1をご用意ください。全部でCD%2枚です。").arg(next_cd_index).arg(total_cds);
}

void add_next_cd_announcement(const QString& target_path, int cd_index, int total_cds, const QString& tmp,
                              const CancelEvent* cancel_event, const ReportCallback& report) {
    const QString clip =
        QDir(tmp).filePath(QStringLiteral("guidance_") + file_stem(target_path) + QStringLiteral(".wav"));

    // The kind gives this temporary another name than cut_with_lead_silence uses for the same
    // target.
    AtomicFile output(target_path, QStringLiteral("guidance_"));
    try {
        synthesize_speech(next_cd_announcement_text(cd_index + 1, total_cds), clip, cancel_event);
        append_audio_clip(target_path, clip, output.temp_path(), cancel_event);
    } catch (const OperationFailure& e) {
        send(report,
             QStringLiteral("CD%1の入れ替え案内音声の生成に失敗したため、案内無しのままにしました: ").arg(cd_index) +
                 e.message());
        // Without commit() the track keeps its content, and the destructor drops whatever was
        // written to the temporary.
        return;
    }
    output.commit();
}

}  // namespace hakowake
