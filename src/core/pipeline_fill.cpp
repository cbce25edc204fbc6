// The gap-filling edition's layout: chapter ranges onto CDs, split at silences to leave little unused.
#include <deque>

#include "core/pipeline.h"

namespace hakowake {

namespace {

struct WorkRange {
    ChapterNumber chapter_number;
    double start;
    double end;
    int continuation_index;
};

}  // namespace

CutResult detail::find_silence_cut(const QString& full_wav_path, double target, double lower_bound, double upper_bound,
                                   const CancelEvent* cancel_event) {
    return hakowake::find_silence_cut(full_wav_path, target, lower_bound, upper_bound, cancel_event);
}

QString detail::fill_mechanical_cut_warning(ChapterNumber chapter_number, double cut, double start) {
    return QStringLiteral(
               "第%1章のCD分割位置付近に無音区間が見つからず、%2地点で機械的に分割しました"
               "(単語の途中で切れる可能性があります)"
               "。気になる場合は、該当のファイルの継ぎ目付近を再生してご確認ください。")
        .arg(QString::number(chapter_number), format_duration(cut - start));
}

QString detail::cd_piece_base_name(const CdPiece& piece, int width) {
    return piece_output_name(QString::number(piece.chapter_number).rightJustified(width, QLatin1Char('0')),
                             piece.continuation_index);
}

Packing<CdPiece> pack_chapters_for_cd(const std::vector<ChapterSegment>& chapter_segments, const QString& full_wav_path,
                                      double limit_seconds, double waste_threshold, const CancelEvent* cancel_event,
                                      const FindCut& find_cut, double piece_overhead) {
    const FindCut finder =
        find_cut ? find_cut : [cancel_event](const QString& source, double target, double lower, double upper) {
            return detail::find_silence_cut(source, target, lower, upper, cancel_event);
        };
    std::deque<WorkRange> work;
    for (const ChapterSegment& s : chapter_segments) work.push_back({s.chapter_number, s.start, s.end, 0});
    // Moving a chapter whole wastes at most the threshold: that is accepted rather than a split.
    return detail::pack_ranges<CdPiece>(
        std::move(work), limit_seconds, waste_threshold,
        [&](const WorkRange& r, double target) { return finder(full_wav_path, target, r.start, r.end); },
        [](const WorkRange& r, double end) {
            return CdPiece{r.chapter_number, r.start, end, r.continuation_index};
        },
        [](const WorkRange& r, double cut) {
            return detail::fill_mechanical_cut_warning(r.chapter_number, cut, r.start);
        },
        piece_overhead);
}

}  // namespace hakowake
