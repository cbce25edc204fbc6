// The window tests' entry point: a real QApplication on the offscreen platform, with the light look
// the program uses and a temporary folder of its own for the runs' working folders.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

#include "gui/translations.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The runs' temporary folders land here, so a test can see that none is left behind.
    QTemporaryDir temp_root;
    if (temp_root.isValid()) qputenv("TMPDIR", QFile::encodeName(temp_root.path()));
    QApplication application(argc, argv);
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
    }
    hakowake::gui::install_qt_translations();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
