#include "core/audio/heading_cut.h"

#include <QFile>
#include <algorithm>
#include <cmath>

#include "core/audio/audio_io.h"
#include "core/errors.h"

namespace hakowake {

namespace {

// A quiet stretch shorter than this is a consonant or a breath inside speech, not a pause.
constexpr std::ptrdiff_t MIN_PAUSE_FRAMES = 8;
// How far the heading's first sound may lie before the recogniser's time.
constexpr std::ptrdiff_t MAX_EARLY_ONSET_FRAMES = 40;
// Loudness contrast below which the window shows no pause that can be trusted.
constexpr double MIN_CONTRAST_DB = 20.0;
// At most this much of the pause stays in front of the heading; the cut keeps this much before it.
constexpr double MAX_LEAD_IN_SECONDS = 0.25;
constexpr double MIN_LEAD_IN_SECONDS = 0.02;

}  // namespace

double cut_before_heading(const std::vector<double>& levels_db, double window_start, double marker_time) {
    const auto n = static_cast<std::ptrdiff_t>(levels_db.size());
    if (n < 2 * MIN_PAUSE_FRAMES) return marker_time;
    std::vector<double> sorted = levels_db;
    std::sort(sorted.begin(), sorted.end());
    // The pause's level from the quietest frames (a pause may be short beside the speech around it);
    // sound is what comes within 30 dB of the loudest frame and clearly above that.
    const double floor = sorted[sorted.size() / 50];
    const double peak = sorted.back();
    if (peak - floor < MIN_CONTRAST_DB) return marker_time;
    const double threshold = std::max(floor + 10.0, peak - 30.0);
    const auto quiet = [&](std::ptrdiff_t i) { return levels_db[static_cast<std::size_t>(i)] < threshold; };

    const std::ptrdiff_t at = std::clamp<std::ptrdiff_t>(
        static_cast<std::ptrdiff_t>(std::floor((marker_time - window_start) / HEADING_FRAME_SECONDS)), 0, n - 1);
    // The heading's first sound.
    std::ptrdiff_t onset = -1;
    if (quiet(at)) {
        // The recogniser's time lies in the pause: the sound that follows.
        for (std::ptrdiff_t i = at; i < n && onset < 0; ++i)
            if (!quiet(i)) onset = i;
    } else {
        // Back through the sound to the pause that precedes it, not far.
        std::ptrdiff_t run = 0;
        for (std::ptrdiff_t i = at; i >= 0; --i) {
            if (quiet(i)) {
                if (++run >= MIN_PAUSE_FRAMES) {
                    onset = i + run;
                    break;
                }
            } else {
                run = 0;
                if (at - i > MAX_EARLY_ONSET_FRAMES) break;
            }
        }
    }
    if (onset < 0) return marker_time;
    std::ptrdiff_t pause = onset;
    while (pause > 0 && quiet(pause - 1)) --pause;
    if (onset - pause < MIN_PAUSE_FRAMES) return marker_time;

    const double onset_time = window_start + static_cast<double>(onset) * HEADING_FRAME_SECONDS;
    const double pause_time = window_start + static_cast<double>(pause) * HEADING_FRAME_SECONDS;
    const double cut = std::max(pause_time + (onset_time - pause_time) / 2.0, onset_time - MAX_LEAD_IN_SECONDS);
    return std::min(cut, onset_time - MIN_LEAD_IN_SECONDS);
}

void place_cuts_before_headings(std::vector<ChapterSegment>& segments, const QString& whisper_wav) {
    if (segments.size() < 2) return;
    const WavInfo info = read_wav_info(whisper_wav);
    if (info.channels != 1 || info.sample_width != 2 || info.sample_rate <= 0) return;
    QFile file(whisper_wav);
    if (!file.open(QIODevice::ReadOnly)) throw OsError(QStringLiteral("ファイルを開けません: %1").arg(whisper_wav));
    const auto frame_samples = static_cast<qint64>(std::lround(HEADING_FRAME_SECONDS * info.sample_rate));
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const double marker = segments[i].start;
        const qint64 first =
            std::max<qint64>(0, static_cast<qint64>((marker - HEADING_SEARCH_BEFORE_SECONDS) * info.sample_rate));
        const qint64 last = std::min<qint64>(
            info.frames, static_cast<qint64>((marker + HEADING_SEARCH_AFTER_SECONDS) * info.sample_rate));
        if (last - first < frame_samples) continue;
        if (!file.seek(info.data_offset + first * 2)) continue;
        const QByteArray bytes = file.read((last - first) * 2);
        const auto* samples = reinterpret_cast<const qint16*>(bytes.constData());
        const qint64 count = bytes.size() / 2;
        std::vector<double> levels;
        levels.reserve(static_cast<std::size_t>(count / frame_samples));
        for (qint64 f = 0; f + frame_samples <= count; f += frame_samples) {
            double energy = 0.0;
            for (qint64 k = f; k < f + frame_samples; ++k) {
                const double s = samples[k] / 32768.0;
                energy += s * s;
            }
            levels.push_back(10.0 * std::log10(energy / static_cast<double>(frame_samples) + 1e-12));
        }
        const double window_start = static_cast<double>(first) / info.sample_rate;
        // Never into the chapter before's first half second, nor past this one's first tenth.
        const double lower = segments[i - 1].start + 0.5;
        const double upper = std::max(lower, std::min(segments[i].end - 0.1, marker + HEADING_SEARCH_AFTER_SECONDS));
        const double cut = cut_before_heading(levels, window_start, marker);
        if (cut < lower || cut > upper) continue;
        segments[i].start = cut;
        segments[i - 1].end = cut;
    }
}

}  // namespace hakowake
