// The gap-filling edition: its layout (chapter ranges onto CDs, split at silences to leave little
// unused) and its writer, a stage of the chapter pipeline.
#include "core/runs/cd_fill.h"

#include <QDir>
#include <algorithm>
#include <deque>
#include <functional>

#include "core/audio/audio_io.h"
#include "core/audio/finishing.h"
#include "core/runs/chapter_pipeline_internal.h"
#include "core/task_pool.h"

namespace hakowake {

namespace {

// A stretch of a chapter still to be placed on a disc. start and end are seconds in the full
// recording, and continuation_index is 0 for a chapter that has not been split.
struct WorkRange {
    ChapterNumber chapter_number;
    double start;
    double end;
    int continuation_index;
};

}  // namespace

CutResult detail::find_silence_cut(const QString& full_wav_path, double target, double lower_bound, double upper_bound,
                                   const CancelEvent* cancel_event) {
    // The qualification is needed: inside this function the plain name also finds detail's own
    // function of the same name.
    return hakowake::find_silence_cut(full_wav_path, target, lower_bound, upper_bound, cancel_event);
}

// The position in the text is measured from the start of the range being cut, not from the start
// of the recording: a range starting at 600 s and cut at 1500 s reports 900 s.
QString detail::fill_mechanical_cut_warning(ChapterNumber chapter_number, double cut, double start) {
    return QStringLiteral(
               "第%1章のCD分割位置付近に無音区間が見つからず、%2地点で機械的に分割しました"
               "(単語の途中で切れる可能性があります)"
               "。気になる場合は、該当のファイルの継ぎ目付近を再生してご確認ください。")
        .arg(QString::number(chapter_number), format_duration(cut - start));
}

// Zeros pad the chapter number to the given width: at width 2, chapter 3 becomes 03 and 12 stays
// as it is. A number longer than the width is not shortened.
QString detail::cd_piece_base_name(const CdPiece& piece, int width) {
    return piece_output_name(QString::number(piece.chapter_number).rightJustified(width, QLatin1Char('0')),
                             piece.continuation_index);
}

Packing<CdPiece> pack_chapters_for_cd(const std::vector<ChapterSegment>& chapter_segments, const QString& full_wav_path,
                                      double limit_seconds, double waste_threshold, const CancelEvent* cancel_event,
                                      const FindCut& find_cut, double piece_overhead) {
    // An empty find_cut selects the real silence search. Only that default receives cancel_event;
    // a supplied finder has to watch for cancellation itself.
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

namespace detail {

// Plans the whole edition first, then writes the pieces as tasks, and finally lists them disc by
// disc. Names and disc numbers are settled before any task starts, so the tasks share no naming
// state.
WrittenEdition write_gap_filling_edition(const ChapterRun& p, const std::vector<ChapterSegment>& ranges,
                                         const std::vector<ChapterFile>& chapters,
                                         const std::optional<FileAdditions>& additions, QStringList& warnings) {
    p.frame.check_cancelled();
    p.frame.report(QStringLiteral("すきま埋め版: 無音の切れ目を探しながら詰め方を計算中..."));
    const double intro = additions ? additions->intro : 0.0;
    // The next-disc announcement takes its room from the disc limit, while the intro is handed on
    // as the overhead of a piece. With a limit of 4740 s and a pointer of 6 s, packing works with
    // 4734 s; without additions the full limit holds and the overhead is 0.
    const double limit = additions ? p.opt.cd_limit_seconds - additions->pointer : p.opt.cd_limit_seconds;
    Packing<CdPiece> packing = pack_chapters_for_cd(ranges, p.in.full_wav, limit, p.opt.fill_waste_threshold,
                                                    p.frame.cancel_event(), {}, intro);
    warnings += packing.warnings;
    const QString edition_dir = in_folder(p.in.output_dir, CD_FILL_DIR_NAME);
    make_folder(edition_dir);

    struct Task {
        int cd;
        QString name;
        CdPiece piece;
        const ChapterFile* whole;  // the chapter file that holds exactly this piece, or null
    };
    // A whole chapter is the chapter file itself (cut alike, with the same announcement).
    const auto whole_chapter = [&chapters](const CdPiece& piece) -> const ChapterFile* {
        // The times are compared exactly. A piece that misses by the smallest fraction is simply
        // cut afresh from the full recording, at the cost of extra work.
        const auto same = std::find_if(chapters.begin(), chapters.end(), [&piece](const ChapterFile& c) {
            return piece.continuation_index == 0 && c.range.chapter_number == piece.chapter_number &&
                   c.range.start == piece.start && c.range.end == piece.end;
        });
        // The pointer leads into the caller's chapters vector, which must stay unchanged until the
        // listing at the end is done.
        return same == chapters.end() ? nullptr : &*same;
    };
    std::vector<Task> pieces;
    QSet<QString> used;  // one set for the whole edition
    for (std::size_t i = 0; i < packing.groups.size(); ++i) {
        QStringList names;
        for (const CdPiece& piece : packing.groups[i]) names << take_name(cd_piece_base_name(piece, p.width), used);
        // names[k] is paired with piece k of the group below, so the list must keep the group's
        // length and order.
        names = disc_ordered_names(names);
        for (std::size_t k = 0; k < packing.groups[i].size(); ++k)
            pieces.push_back({static_cast<int>(i + 1), names[static_cast<qsizetype>(k)], packing.groups[i][k],
                              whole_chapter(packing.groups[i][k])});
    }

    p.frame.report(QStringLiteral("すきま埋め版: 音声を切り分け中..."));
    const ReportCallback report = p.frame.reporter();
    std::vector<std::function<void()>> tasks;
    tasks.reserve(pieces.size());
    for (const Task& t : pieces) {
        // t is captured by reference to an element of pieces; growing that vector after this point
        // would leave the tasks with dangling references.
        tasks.emplace_back([&p, &t, &edition_dir, report] {
            const QString cd_dir = in_folder(edition_dir, QStringLiteral("CD%1").arg(t.cd));
            // Each piece makes this call for its disc, so the folder may already have been made by
            // another task.
            make_folder(cd_dir);
            if (t.whole) {
                // The span runs from 0 to the file's own duration, because the piece's start and
                // end are positions in the full recording and not in the chapter file.
                write_piece({t.name, t.whole->path, 0.0, t.whole->duration, 0, true},
                            in_folder(cd_dir, t.name + p.out_ext), p.frame.cancel_event());
                return;
            }
            // The tasks share one temporary folder; the disc number and the piece name in this
            // label keep their working files apart.
            cut_with_lead_silence(p.in.full_wav, p.full_is_wav, p.out_ext, p.in.tmp,
                                  QStringLiteral("fill_%1_%2").arg(t.cd).arg(t.name), t.piece.start, t.piece.end,
                                  p.opt.announce_chapters,
                                  p.announcement(t.piece.chapter_number, t.piece.continuation_index),
                                  in_folder(cd_dir, t.name + p.out_ext), p.frame.cancel_event(), report);
        });
    }
    // The tasks must be finished before going on: they refer to locals of this function, and the
    // step that adds the announcements needs the written files.
    run_tasks(tasks);

    WrittenEdition written;
    written.folder = CD_FILL_DIR_NAME;
    for (const Task& t : pieces) {
        // Pieces are in disc order with numbers from 1, so the first piece of disc 2 finds one
        // entry and adds the second. Adding one at a time suffices as long as no group is empty.
        if (written.cds.size() < static_cast<std::size_t>(t.cd)) written.add_cd();
        // A freshly cut piece passes -1.0 in place of a duration, since only a reused chapter file
        // brings a known one.
        written.add_file(in_folder(in_folder(edition_dir, QStringLiteral("CD%1").arg(t.cd)), t.name + p.out_ext),
                         t.piece.start, t.whole ? t.whole->duration : -1.0);
    }
    // Comes last because it works from the completed listing; its room on the discs was set aside
    // in limit above.
    add_next_cd_pointers(p, written, QStringLiteral("すきま埋め版: 次のCDをご案内する音声を追加中..."));
    return written;
}

}  // namespace detail

}  // namespace hakowake
