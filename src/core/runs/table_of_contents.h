// The plain-text table of contents at the top of a reading run's output folder: every file of every
// edition with its CD, length and where it starts in the recording, for labelling discs and finding
// a chapter again.
#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace hakowake {

struct ContentsEntry {
    int cd = 0;                    // CD number, from 1
    QString file_name;             // with extension
    double length = 0.0;           // seconds of the finished file
    double recording_start = 0.0;  // where its material starts in the (joined) recording, seconds
};

struct ContentsEdition {
    QString title;                       // "通常版", "すきま埋め版"
    QString folder;                      // relative to the output folder ("" or "すきま埋め版")
    std::vector<ContentsEntry> entries;  // in CD order, then file order
};

// The talking book, listed after the editions: its size and its headings.
struct ContentsBook {
    QString folder;  // relative to the output folder ("DAISY版")
    qint64 bytes = 0;
    std::vector<std::pair<QString, double>> headings;  // text, where it starts in the recording
};

// "1:02:03" (hours without padding), for positions a player shows.
QString clock_text(double seconds);

// The text of 目次.txt, CR LF line ends.
QString table_of_contents_text(const QString& title, double recording_seconds,
                               const std::vector<ContentsEdition>& editions,
                               const std::optional<ContentsBook>& book = std::nullopt);

}  // namespace hakowake
