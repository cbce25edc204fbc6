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

// The two lines that report an error: "エラー: ..." and where to ask for help.
QStringList error_lines(const QString& message, const QString& prefix = {});

}  // namespace hakowake
