// The few widgets the main window needs beyond Qt's own: a label that acts on a click, the
// scrolling holder of the settings, and the file list that takes dropped files.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStringList>

namespace hakowake::gui {

// A label that reports a press of the primary mouse button, and Enter or Space when it has focus.
class ClickableLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The hint under an option's check box: clicking it toggles the box. Screen readers meet its text
// as the check box's description, so the hint itself is hidden from them (read twice otherwise).
class OptionHint : public ClickableLabel {
    Q_OBJECT

public:
    using ClickableLabel::ClickableLabel;
};

// Lets the accessibility layer know OptionHint; called once, before the first window.
void install_accessibility_factories();

// Holds steps 1 and 2. Asks for exactly the height of its content, so that the window opens
// without scrolling whenever the screen allows, and scrolls only when it is given less. The wheel
// scrolls by whole notches of 120, a tenth of the visible height per notch; finer steps do nothing.
class SettingsArea : public QScrollArea {
    Q_OBJECT

public:
    explicit SettingsArea(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The scroll step of one notch: a tenth of the visible height.
    int scroll_unit() const;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The list of chosen files. Files dragged from the file manager are offered through `files_dropped`
// (local regular files only, in the order of the drop); Delete and BackSpace ask for removal, Ctrl+↑
// and Ctrl+↓ (or Alt) for a move of the selected file.
class FileList : public QListWidget {
    Q_OBJECT

public:
    explicit FileList(QWidget* parent = nullptr);

signals:
    void files_dropped(const QStringList& paths);
    void remove_requested();
    // Ctrl (or Alt) with ↑ or ↓: move the selected file by `delta` places.
    void move_requested(int delta);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The list is highlighted (its "dropTarget" property, which the window's style sheet draws)
    // while files it would take are dragged over it.
    void set_drop_target(bool on);
};

// The log: asks for no more than its minimum height, so that it takes the height it is given.
class LogArea : public QPlainTextEdit {
    Q_OBJECT

public:
    using QPlainTextEdit::QPlainTextEdit;
    QSize sizeHint() const override { return QSize(QPlainTextEdit::sizeHint().width(), minimumHeight()); }
};

// The local regular files among dropped addresses, in order.
QStringList dropped_files(const QList<QUrl>& urls);

}  // namespace hakowake::gui
