// Disc sheets: a CUE sheet beside each CD folder that names its files as the disc's tracks in
// order, with CD-TEXT titles, so that a burning program writes the disc in one pass with the order
// fixed by the sheet rather than by the file names.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace hakowake {

// CD-TEXT holds at most this many characters per title; longer titles are cut.
constexpr qsizetype CUE_TITLE_MAX_CHARS = 80;

struct CueTrack {
    QString file;   // relative to the sheet's folder, "/" between parts ("CD1/01.wav")
    QString title;  // CD-TEXT title of the track
};

// Why the files cannot stand in a sheet, or nothing: a file that is not a 44.1 kHz 16-bit stereo
// PCM WAV (it would have to be converted, and the chapter files are never converted in place), or
// a file name with a double quote, which a CUE sheet has no way to write. `files` are full paths,
// `shown` their names as the message gives them ("CD1/01.wav").
std::optional<QString> cue_sheet_refusal(const QStringList& files, const QStringList& shown);

// A CD-TEXT title as a CUE sheet can hold it: a double quote becomes "”" (the sheet's strings
// cannot escape one), control characters and line ends become blanks, at most CUE_TITLE_MAX_CHARS.
QString cue_title(const QString& text);

// The text of a sheet: the album title, then for every track FILE "…" WAVE, TRACK nn AUDIO, its
// title and INDEX 01 00:00:00. UTF-8 without a byte-order mark, CR LF line ends. File names are
// given in the system's own form (backslashes on Windows).
QString cue_sheet_text(const QString& album_title, const std::vector<CueTrack>& tracks);

// One edition's CD folders: (folder path, its files in disc order).
using CdFolders = std::vector<std::pair<QString, QStringList>>;

// Writes "CD{n}.cue" beside each CD folder whose files can stand in a sheet. Returns one line for
// the folders that got none, saying why; `shown_prefix` goes before the folder names in it
// ("すきま埋め版/"). Raises OsError when a sheet cannot be written.
QStringList write_cue_sheets(const QString& album_title, const CdFolders& cds, const QString& shown_prefix);

}  // namespace hakowake
