// Qt's own texts (the buttons of questions, the file dialog) in Japanese, like the rest of the window.
#pragma once

#include <QString>

namespace hakowake::gui {

// Loads Qt's Japanese translations, whatever the system's language: from the folder "translations"
// next to the program (the Windows release ships them there), else from Qt's own translations
// folder. Returns the file loaded, empty when none was found (Qt's texts then stay English).
QString install_qt_translations();

}  // namespace hakowake::gui
