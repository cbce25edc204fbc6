/*
 * Decides how audio files are spread over CDs, splits those that are too long, writes the
 * resulting pieces, and supplies the naming, duration and warning texts around that. Packing and
 * splitting turn PackItems into FilePieces, asking a FindCut for the place of each cut; the pieces
 * then go one at a time to write_piece, which alone writes to disk. Cut times are seconds on the
 * source's own timeline, and each part starts exactly where the one before it ended, so nothing is
 * lost or repeated.
 */
#include "core/cd_pack.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace hakowake {

QString format_duration(double seconds) {
    long long t = 0;
    // NaN, infinity and negative values stay at 0. The clamp is needed because converting a double
    // beyond the range of long long is undefined behaviour.
    if (std::isfinite(seconds) && seconds > 0)
        t = seconds >= 9.0e18 ? std::numeric_limits<long long>::max() : static_cast<long long>(seconds);
    // 3725.9 is first cut to 3725, then gives h = 1, m = 125 / 60 = 2 and s = 5. Zero minutes are
    // still written once there are hours.
    const long long h = t / 3600;
    const long long m = (t % 3600) / 60;
    const long long s = t % 60;
    if (h != 0) return QStringLiteral("%1時間%2分%3秒").arg(h).arg(m).arg(s);
    if (m != 0) return QStringLiteral("%1分%2秒").arg(m).arg(s);
    return QStringLiteral("%1秒").arg(s);
}

QString resolve_filename(const QString& base_name, const QSet<QString>& used_names) {
    if (!used_names.contains(base_name)) return base_name;
    // Counting starts at 2 because the bare name is the first. The caller has to add each result
    // to the set before asking again, or the same name comes back.
    for (int k = 2;; ++k) {
        QString candidate = base_name + QStringLiteral("_重複") + QString::number(k);
        if (!used_names.contains(candidate)) return candidate;
    }
}

QStringList disc_ordered_names(const QStringList& names) {
    QCollator natural;
    natural.setNumericMode(true);
    bool in_order = true;
    // Both orders must be strictly ascending, so two equal names also lead to prefixes. "2.mp3",
    // "10.mp3" is right by number but wrong in plain order, and becomes "01 2.mp3", "02 10.mp3".
    for (qsizetype i = 1; i < names.size() && in_order; ++i)
        in_order = names[i - 1].compare(names[i]) < 0 && natural.compare(names[i - 1], names[i]) < 0;
    if (in_order) return names;
    // At least two digits, and more when the count needs them (three from 100 names on), so that
    // the prefixes sort alike as text and as numbers.
    const auto width = std::max<qsizetype>(2, QString::number(names.size()).size());
    QStringList prefixed;
    prefixed.reserve(names.size());
    for (qsizetype i = 0; i < names.size(); ++i)
        prefixed << QString::number(i + 1).rightJustified(width, QLatin1Char('0')) + QLatin1Char(' ') + names[i];
    return prefixed;
}

QString piece_output_name(const QString& base_name, int continuation_index) {
    if (continuation_index <= 0) return base_name;
    if (continuation_index == 1) return base_name + QStringLiteral("_続き");
    return base_name + QStringLiteral("_続き") + QString::number(continuation_index);
}

std::optional<double> detail::choose_silence_cut(const std::vector<Silence>& silences, double target,
                                                 double lower_bound, double hard_upper) {
    std::optional<double> best;
    for (const Silence& s : silences) {
        const double mid = (s.start + s.end) / 2.0;
        // The middle decides, not the edges: with hard_upper 100, a silence from 99 to 103 is
        // refused because its middle is 101. The minimum progress keeps a cut from leaving a tiny
        // piece and makes repeated cutting advance.
        if (mid < lower_bound + detail::MIN_SILENCE_CUT_PROGRESS_SECONDS || mid > hard_upper) continue;
        if (!best || std::abs(target - mid) < std::abs(target - *best)) best = mid;
    }
    return best;
}

CutResult find_silence_cut(const QString& source, double target, double lower_bound, double upper_bound,
                           const CancelEvent* cancel_event) {
    const double hard_upper = std::min(upper_bound, target);
    // Each window starts further back but ends at the same place. For target 4740 and lower bound
    // 0 the starts are 4680, 4620, 4500, 4260 and so on, so a long file is read far back only when
    // no silence lies near the target.
    for (double radius = detail::SILENCE_SEARCH_INITIAL_RADIUS;; radius *= 2.0) {
        const double start = std::max(lower_bound, target - radius);
        const double end = hard_upper;
        std::vector<Silence> silences;
        if (end > start)
            silences = find_silences(source, start, end - start, SILENCE_NOISE_DB_DEFAULT, SILENCE_MIN_DURATION_DEFAULT,
                                     cancel_event);
        if (const auto cut = detail::choose_silence_cut(silences, target, lower_bound, hard_upper)) return {*cut, true};
        // The window already reaches the lower bound, so a wider one would be the same. The target
        // itself is returned, and found = false lets the caller add a warning.
        if (start <= lower_bound) return {target, false};
    }
}

FindCut silence_cut_finder(const CancelEvent* cancel_event) {
    // The pointer is captured, not the event, so the event must outlive the returned finder.
    return [cancel_event](const QString& source, double target, double lower_bound, double upper_bound) {
        return find_silence_cut(source, target, lower_bound, upper_bound, cancel_event);
    };
}

QString detail::mechanical_cut_warning(const QString& source, double cut, double start) {
    // The position shown counts from the start of the piece, not of the source: a cut at 9480 in a
    // part that began at 4740 reads 79分0秒.
    return QStringLiteral(
               "%1 "
               "の分割位置付近に無音区間が見つからず、%2地点で機械的に分割しました(単語の途中で切れる可能性があります)"
               "。"
               "気になる場合は、該当のファイルの継ぎ目付近を再生してご確認ください。")
        .arg(QFileInfo(source).fileName(), format_duration(cut - start));
}

QString detail::track_limit_warning(int cd_number) {
    return QStringLiteral(
               "CD%1は%2トラックに達したため、続きを次のCDに回しました"
               "(音楽CDに入れられるのは%2トラックまでです)。")
        .arg(cd_number)
        .arg(CD_MAX_TRACKS);
}

namespace {

// Without a finder from the caller, the silence search runs with no cancel event and cannot be
// interrupted.
FindCut default_finder(const FindCut& find_cut) { return find_cut ? find_cut : silence_cut_finder(nullptr); }

// pack_ranges reads start, end and continuation_index by these names, and after a cut moves start
// and raises the index in place to describe the rest.
struct WorkRange {
    QString base_name;
    QString source;
    double start;
    double end;
    int continuation_index;
};

}  // namespace

Packing<FilePiece> pack_files_for_cd(const std::vector<PackItem>& items, double limit_seconds,
                                     const FindCut& find_cut) {
    const FindCut finder = default_finder(find_cut);
    std::deque<WorkRange> work;
    for (const PackItem& item : items) work.push_back({item.base_name, item.source, 0.0, item.duration, 0});
    // A file that does not fit moves whole to the next CD, however much is left unused.
    Packing<FilePiece> packing = detail::pack_ranges<FilePiece>(
        std::move(work), limit_seconds, std::numeric_limits<double>::infinity(),
        [&](const WorkRange& r, double target) { return finder(r.source, target, r.start, r.end); },
        [](const WorkRange& r, double end) {
            // The exact comparison works because pack_ranges passes range.end itself when a range
            // fits. A 5000 s file cut at 4700 gives [0, 4700) with index 0 and [4700, 5000) with
            // index 1; the first fails on its end, the second on its index.
            const bool whole = r.continuation_index == 0 && end == r.end;
            return FilePiece{r.base_name, r.source, r.start, end, r.continuation_index, whole};
        },
        [](const WorkRange& r, double cut) { return detail::mechanical_cut_warning(r.source, cut, r.start); });
    // Checked once the layout is final, so these warnings follow those about cuts and track
    // limits.
    for (const auto& group : packing.groups)
        for (const FilePiece& piece : group)
            if (const auto warning = short_track_warning(piece)) packing.warnings << *warning;
    return packing;
}

std::optional<QString> short_track_warning(const FilePiece& piece) {
    // The tolerance spares a track of exactly four seconds whose length came out slightly low
    // through rounding.
    if (piece.duration() >= CD_MIN_TRACK_SECONDS - FIT_TOLERANCE_SECONDS) return std::nullopt;
    return QStringLiteral(
               "%1 は%2秒しかありません。音楽CDの1曲は4秒以上と決まっているため、"
               "書き込みソフトによっては受け付けないことがあります。")
        .arg(piece.output_name(), QString::number(std::max(0.0, piece.duration()), 'f', 1));
}

std::optional<QString> cd_audio_format_warning(const std::vector<QStringList>& cds) {
    std::vector<std::pair<QString, QStringList>> folders;
    for (std::size_t i = 0; i < cds.size(); ++i) folders.emplace_back(QStringLiteral("CD%1").arg(i + 1), cds[i]);
    return cd_audio_format_warning(folders);
}

std::optional<QString> cd_audio_format_warning(const std::vector<std::pair<QString, QStringList>>& folders) {
    QStringList named;
    for (const auto& [folder, files] : folders) {
        // One file in another form is enough to name the folder, and the check stops there. A
        // folder without files passes.
        const bool all_cd_audio = std::all_of(files.begin(), files.end(), [](const QString& file) {
            try {
                const WavInfo info = read_wav_info(file);
                return info.sample_rate == 44100 && info.channels == 2 && info.sample_width == 2;
            } catch (const HakowakeError&) {
                return false;  // not a PCM WAV: a compressed file is converted too
            }
        });
        if (!all_cd_audio) named << folder;
    }
    if (named.isEmpty()) return std::nullopt;
    return QStringLiteral(
               "%1 の音声は音楽CDの形式(44.1kHz・16ビット・ステレオ)ではありません。たいていの書き込みソフトは"
               "書き込むときに変換しますが、変換しない書き込みソフトでは書き込めません。")
        .arg(named.join(QStringLiteral("・")));
}

SplitResult split_oversized(const std::vector<PackItem>& items, double limit_seconds, const FindCut& find_cut) {
    const FindCut finder = default_finder(find_cut);
    SplitResult result;
    for (const PackItem& item : items) {
        if (item.duration <= limit_seconds + FIT_TOLERANCE_SECONDS) {
            result.pieces.push_back({item.base_name, item.source, 0.0, item.duration, 0, true});
            continue;
        }
        double start = 0.0;
        int index = 0;
        // With a limit of 4740 and no silence found, a 10000 s file is cut at 4740 and 9480,
        // giving pieces of 4740, 4740 and 520 s. A custom finder must return a cut beyond start,
        // or this loop does not end.
        while (item.duration - start > limit_seconds + FIT_TOLERANCE_SECONDS) {
            const double target = start + limit_seconds;
            const CutResult cut = finder(item.source, target, start, item.duration);
            if (!cut.found) result.warnings << detail::mechanical_cut_warning(item.source, cut.cut, start);
            result.pieces.push_back({item.base_name, item.source, start, cut.cut, index, false});
            start = cut.cut;
            ++index;
        }
        // The rest fits the limit now. It can be very short, which the check below reports.
        result.pieces.push_back({item.base_name, item.source, start, item.duration, index, false});
    }
    for (const FilePiece& piece : result.pieces)
        if (const auto warning = short_track_warning(piece)) result.warnings << *warning;
    return result;
}

void write_piece(const FilePiece& piece, const QString& dest_path, const CancelEvent* cancel_event) {
    // Both branches write to the temporary path and commit as their last step, so an exception on
    // the way leaves the final name untouched.
    AtomicFile out(dest_path);
    const QString& tmp = out.temp_path();
    if (piece.is_whole) {
        // Copied under the temporary name too: a disk that fills up mid-copy must not leave a
        // truncated file under the final name.
        std::error_code ec;
        std::filesystem::copy_file(fs_path(piece.source), fs_path(tmp),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::uintmax_t size = 0;
        // Each step runs only if the one before it succeeded, and all share ec, so the single
        // check below covers the copy, the modification time and the size.
        if (!ec) {
            const auto mtime = std::filesystem::last_write_time(fs_path(piece.source), ec);
            if (!ec) std::filesystem::last_write_time(fs_path(tmp), mtime, ec);
            if (!ec) size = std::filesystem::file_size(fs_path(piece.source), ec);
        }
        if (ec) {
            throw OsError(QStringLiteral("ファイルをコピーできません: %1 → %2 (%3)")
                              .arg(QDir::toNativeSeparators(piece.source), QDir::toNativeSeparators(dest_path),
                                   QString::fromLocal8Bit(ec.message().c_str())),
                          ec.value());
        }
        out.commit(static_cast<qint64>(size));
        return;
    }
    // Only a part of the source is wanted here, and the kind of source selects the cutting
    // routine. Either one can be cancelled through cancel_event.
    if (is_pcm_wav(piece.source))
        cut_segment(piece.source, tmp, piece.start, piece.end, cancel_event);
    else
        cut_segment_copy(piece.source, tmp, piece.start, piece.end, cancel_event);
    out.commit();
}

}  // namespace hakowake
