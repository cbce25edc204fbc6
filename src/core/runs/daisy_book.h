// The talking-book edition: a DAISY 2.02 audio-only book of the recording (ncc.html, one SMIL file
// and one MP3 per heading), which players navigate by its headings. The book is made in a hidden
// folder and takes its final name only when complete, so a stopped run leaves no half-made book.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "core/cancel_event.h"

namespace hakowake {

extern const QString DAISY_DIR_NAME;  // "DAISY版"

// What players expect for speech: MPEG-1 layer III, mono.
constexpr int DAISY_MP3_BITRATE_KBPS = 64;
constexpr int DAISY_MP3_SAMPLE_RATE = 44100;
// A lead-in before the first chapter marker at least this long holds the spoken title: the book
// gives it a heading of its own.
constexpr double DAISY_TITLE_LEAD_SECONDS = 3.0;
// A heading's stretch shorter than this holds no MP3 frame worth a clip; it joins its neighbour.
constexpr double DAISY_MIN_CLIP_SECONDS = 0.1;
// The shortest phrase a heading's audio is divided into (players step back and forth by phrases).
constexpr double DAISY_MIN_PHRASE_SECONDS = 1.0;
// What one CD-R holds as a data disc (700 MB); a larger book is still one book.
constexpr qint64 CD_R_DATA_BYTES = qint64{700} * 1024 * 1024;

// One heading of the book and its stretch of the recording.
struct DaisyHeading {
    QString text;  // as the player lists it ("第三章")
    double start = 0.0;
    double end = 0.0;
    std::vector<double> phrases;  // where later phrases begin in the recording (the recogniser's segments)
};

// The book's metadata that the run chooses.
struct DaisyBookInfo {
    QString title;       // the recording's name
    QString identifier;  // unique per book
    QString date;        // "2026-12-17"
    QString generator;   // "Hakowake 1.5.1"
};

struct DaisyBook {
    QString folder;  // the finished book's folder
    qint64 bytes = 0;
    int headings = 0;
    double seconds = 0.0;
};

// A fresh identifier and today's date, for `title`.
DaisyBookInfo new_daisy_book_info(const QString& title);

// Stretches shorter than DAISY_MIN_CLIP_SECONDS joined to the heading after them (the last to the
// one before it), so that every heading has sound to play. Empty stays empty.
std::vector<DaisyHeading> playable_headings(const std::vector<DaisyHeading>& headings);

// Writes the book as `output_dir`/DAISY版, replacing an earlier one: every heading's stretch of
// `recording` (any format ffmpeg reads) encoded to MP3, one SMIL file per heading, ncc.html. Each
// finished MP3 is reported as "DAISY版を作成中... NN%" (from any thread). Raises ProcessCancelled,
// OperationFailure (ffmpeg) or OsError; nothing of the new book is left then.
DaisyBook write_daisy_book(const QString& recording, const QString& output_dir, const DaisyBookInfo& info,
                           const std::vector<DaisyHeading>& headings, const CancelEvent* cancel_event = nullptr,
                           const std::function<void(const QString&)>& report = {});

// "約12.3MB", binary megabytes as Windows shows them.
QString book_size_text(qint64 bytes);

namespace detail {

// One heading as written: its files, the measured length of its MP3 and where its clips begin in it.
struct DaisySection {
    QString text;
    QString smil_name;   // "0001.smil"
    QString audio_name;  // "0001.mp3"
    double seconds = 0.0;
    std::vector<double> clip_starts{0.0};
};

// Where the clips of `heading` begin in its MP3 of `seconds`: 0, then every phrase that leaves at
// least DAISY_MIN_PHRASE_SECONDS on both sides.
std::vector<double> clip_starts(const DaisyHeading& heading, double seconds);

// Text for XML character data and attribute values: the five markup characters escaped, and what
// XML 1.0 cannot hold at all (control characters, lone surrogates of undecodable file names,
// U+FFFE/U+FFFF) replaced by U+FFFD.
QString xml_escaped(const QString& text);
// "h:mm:ss" with at least two hour digits ("00:05:12"), the clock form of the ncc: times.
QString daisy_clock(double seconds);
QString ncc_html(const DaisyBookInfo& info, const std::vector<DaisySection>& sections);
// The SMIL file of section `index` (from 0); `elapsed` is the length of the sections before it.
QString smil_text(const DaisyBookInfo& info, const std::vector<DaisySection>& sections, std::size_t index,
                  double elapsed);

}  // namespace detail

}  // namespace hakowake
