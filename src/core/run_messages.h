// The texts a finished run leaves for the user, shared by the window's log and the command line:
// the burning advice and the two error lines.
#pragma once

#include <QString>
#include <QStringList>

namespace hakowake {

// The support contact shown in the second error line (a setting of the installation).
QString support_contact_address();

// The note that the disc must be written as an audio CD, naming the way this system does it.
QString audio_cd_note();

// One line: prefix, the advice on which folders to burn, and the audio-CD note.
QString cd_burn_guidance(const QString& cd_fill_output_dir = {}, const QString& prefix = {});

// What an error is about, for the advice after it.
enum class ErrorKind {
    system,     // the operating system refused (a full disk, a folder that cannot be written)
    operation,  // a program or a file could not do its part (unreadable media, a failed download)
    unknown,    // anything else
};

// The kind of the exception being handled; to be called inside a catch block.
ErrorKind current_error_kind();

// The lines that report an error to the person: "エラー: " and the message's first line (its cause
// in Japanese); when the message says more, one short "詳細: " line, the last of the rest; then the
// advice for its kind, followed by where to ask for help when the installation names a contact
// (none when `contact` is empty).
QStringList error_lines(const QString& message, const QString& prefix = {}, ErrorKind kind = ErrorKind::unknown,
                        const QString& contact = support_contact_address());

// Everything the message says after its first line (a program's own output, the system's text),
// line by line without the blank ones: for those who help, not for the error lines. Empty when the
// short line of error_lines already shows all of it.
QStringList error_detail_lines(const QString& message);

}  // namespace hakowake
