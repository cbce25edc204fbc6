// Which file, or which time range of a file, goes onto which CD; plus the naming and duration
// helpers the runs share. The packers only compute; write_piece writes one placed piece.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/audio/audio_io.h"
#include "core/cancel_event.h"

namespace hakowake {

constexpr double CD_LIMIT_SECONDS = 4740.0;
// An audio CD holds at most 99 tracks; a CD folder is closed when it holds this many pieces.
constexpr int CD_MAX_TRACKS = 99;
// Durations are sums of whole samples held in doubles; a range fits when it is longer than the
// room left by no more than this (far below one sample at any rate), so rounding never costs a CD.
constexpr double FIT_TOLERANCE_SECONDS = 1e-6;
namespace detail {
constexpr double SILENCE_SEARCH_INITIAL_RADIUS = 60.0;
constexpr double MIN_SILENCE_CUT_PROGRESS_SECONDS = 5.0;
}  // namespace detail

// Whole seconds as "{h}時間{m}分{s}秒", "{m}分{s}秒" or "{s}秒" (fraction dropped, negatives as 0).
QString format_duration(double seconds);

// `base_name`, or the first of base_name + "_重複" + 2, 3, ... not in `used_names`.
// Does not add the result to the set.
QString resolve_filename(const QString& base_name, const QSet<QString>& used_names);

// The names of one CD folder's files (in disc order) as they are written: the names themselves when
// name order already gives the disc order (compared plainly, and with numbers by value, as file
// managers do), else each behind its position on the disc ("01 ", "02 ", ...): burning programs take
// a folder's files in name order.
QStringList disc_ordered_names(const QStringList& names);

// base (0), base + "_続き" (1), base + "_続き" + n (n >= 2).
QString piece_output_name(const QString& base_name, int continuation_index);

// One file's content placed on one CD.
struct FilePiece {
    QString base_name;   // the name the output file name is made from
    QString source;      // the file to copy or cut from
    double start = 0.0;  // range [start, end) of the source, seconds
    double end = 0.0;
    int continuation_index = 0;  // 0 for a whole file or its first part; 1, 2, ... after a split
    bool is_whole = false;       // the complete source, written by copying

    double duration() const { return end - start; }
    QString output_name() const { return piece_output_name(base_name, continuation_index); }
    bool operator==(const FilePiece&) const = default;
};

// A packing item: base name, source path, duration in seconds.
struct PackItem {
    QString base_name;
    QString source;
    double duration = 0.0;
};

struct CutResult {
    double cut = 0.0;
    bool found = false;
    bool operator==(const CutResult&) const = default;
};

// (source, target, lower bound, upper bound) -> cut. The runs bind find_silence_cut to their cancel event.
using FindCut = std::function<CutResult(const QString& source, double target, double lower_bound, double upper_bound)>;

// A cut point at or before `target` at the middle of a silence, searched in windows of 60 s doubling
// back from the target; (target, not found) when there is none.
CutResult find_silence_cut(const QString& source, double target, double lower_bound, double upper_bound,
                           const CancelEvent* cancel_event = nullptr);

namespace detail {
// The candidate silence whose midpoint lies in [lower_bound + 5 s, hard_upper] nearest to the target
// (the first detected among equals), or nothing.
std::optional<double> choose_silence_cut(const std::vector<Silence>& silences, double target, double lower_bound,
                                         double hard_upper);
}  // namespace detail

// find_silence_cut bound to a cancel event.
FindCut silence_cut_finder(const CancelEvent* cancel_event);

namespace detail {
QString mechanical_cut_warning(const QString& source, double cut, double start);

// Text of the warning added when a CD had to be closed at CD_MAX_TRACKS pieces.
QString track_limit_warning(int cd_number);
}  // namespace detail

template <typename Piece>
struct Packing {
    std::vector<std::vector<Piece>> groups;  // one list per CD, in order
    QStringList warnings;
};

namespace detail {
// The walk both CD layouts share. Ranges (with `start`, `end`, `continuation_index`) are placed in
// order; a CD is closed at `limit_seconds` or at CD_MAX_TRACKS pieces. A range that does not fit
// moves whole to the next CD when the current one holds something and at most `waste_threshold`
// seconds would stay unused (infinity: always); otherwise it is cut where `cut_at(range, target)`
// says, its first part ends this CD, and the rest opens the next with the next continuation index.
// `place(range, end)` makes the piece [range.start, end); `mechanical_warning(range, cut)` the
// warning for a cut that found no silence. Every piece also takes `piece_overhead` seconds of its CD:
// what its finished file adds to the range (lead silence, announcement).
template <typename Piece, typename Range, typename CutAt, typename Place, typename Warning>
Packing<Piece> pack_ranges(std::deque<Range> work, double limit_seconds, double waste_threshold, CutAt cut_at,
                           Place place, Warning mechanical_warning, double piece_overhead = 0.0) {
    Packing<Piece> result;
    std::vector<Piece> current;
    double used = 0.0;
    const auto close_cd = [&] {
        result.groups.push_back(std::move(current));
        current.clear();
        used = 0.0;
    };
    while (!work.empty()) {
        Range& range = work.front();
        const double length = range.end - range.start + piece_overhead;
        const double remaining = limit_seconds - used;
        if (current.size() >= static_cast<std::size_t>(CD_MAX_TRACKS)) {
            close_cd();
            result.warnings << detail::track_limit_warning(static_cast<int>(result.groups.size()));
            continue;
        }
        if (length <= remaining + FIT_TOLERANCE_SECONDS) {
            current.push_back(place(range, range.end));
            used += length;
            work.pop_front();
            continue;
        }
        if (!current.empty() && remaining <= waste_threshold) {
            close_cd();
            continue;
        }
        // The piece's own additions come out of the room left for its stretch of the recording.
        const double room = remaining - piece_overhead;
        if (!current.empty() && room <= 0.0) {
            close_cd();
            continue;
        }
        const CutResult cut = cut_at(range, range.start + std::max(room, 1.0));
        if (!cut.found) result.warnings << mechanical_warning(range, cut.cut);
        current.push_back(place(range, cut.cut));
        close_cd();
        range.start = cut.cut;
        range.continuation_index += 1;
    }
    if (!current.empty()) close_cd();
    return result;
}
}  // namespace detail

// The shortest track an audio CD allows; some burning programs refuse a shorter one.
constexpr double CD_MIN_TRACK_SECONDS = 4.0;

// "{name} は{n}秒しかありません..." for a piece shorter than CD_MIN_TRACK_SECONDS (also the short
// rest of a split), or nothing.
std::optional<QString> short_track_warning(const FilePiece& piece);

// One line for CD folders whose files are not 44.1 kHz 16-bit stereo PCM WAV (what an audio CD
// holds): the burning program converts them, or refuses them when it does not convert. `cds` lists
// the files of CD1, CD2, ...; nothing when every file is in that form.
std::optional<QString> cd_audio_format_warning(const std::vector<QStringList>& cds);
// The same for folders named by the caller: (folder name as shown, its files), in order.
std::optional<QString> cd_audio_format_warning(const std::vector<std::pair<QString, QStringList>>& folders);

// Packs the items in order; only a file longer than a whole CD is split (at a silence near the limit).
Packing<FilePiece> pack_files_for_cd(const std::vector<PackItem>& items, double limit_seconds = CD_LIMIT_SECONDS,
                                     const FindCut& find_cut = {});

struct SplitResult {
    std::vector<FilePiece> pieces;
    QStringList warnings;
};
// Cuts every file longer than the limit into pieces of at most the limit, in input order.
SplitResult split_oversized(const std::vector<PackItem>& items, double limit_seconds = CD_LIMIT_SECONDS,
                            const FindCut& find_cut = {});

// Writes one piece: a whole piece is copied; any other is cut to its temporary name beside `dest_path`
// and moved onto it in one step. No temporary file survives a failure or a cancel.
void write_piece(const FilePiece& piece, const QString& dest_path, const CancelEvent* cancel_event = nullptr);

}  // namespace hakowake
