#include "gui/widgets.h"

#include <QAccessibleWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QUrl>
#include <QWheelEvent>

namespace hakowake::gui {

namespace {

// An OptionHint as screen readers see it: static text that is not shown to them.
class HiddenHint : public QAccessibleWidget {
public:
    explicit HiddenHint(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? QString() : QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* hint_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("hakowake::gui::OptionHint") && object != nullptr && object->isWidgetType())
        return new HiddenHint(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

void install_accessibility_factories() {
    static const bool installed = [] {
        QAccessible::installFactory(hint_factory);
        return true;
    }();
    (void)installed;
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void ClickableLabel::keyPressEvent(QKeyEvent* event) {
    if (focusPolicy() != Qt::NoFocus &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        emit clicked();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

SettingsArea::SettingsArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Children that do not take the wheel themselves pass it here, through the viewport.
    viewport()->installEventFilter(this);
}

QSize SettingsArea::sizeHint() const {
    const QWidget* content = widget();
    if (content == nullptr) return QScrollArea::sizeHint();
    const int width = content->sizeHint().width();
    const int content_width = viewport()->width() > 1 ? viewport()->width() : width;
    const int height =
        content->hasHeightForWidth() ? content->heightForWidth(content_width) : content->sizeHint().height();
    const int frame = 2 * frameWidth();
    return QSize(width + frame, height + frame);
}

QSize SettingsArea::minimumSizeHint() const { return QSize(QScrollArea::minimumSizeHint().width(), 0); }

int SettingsArea::scroll_unit() const { return std::max(1, viewport()->height() / 10); }

void SettingsArea::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (!verticalScrollBar()->isVisible()) return;
    // Whole notches only; the truncation toward zero drops fine-grained steps below 120.
    const int notches = event->angleDelta().y() / -120;
    if (notches == 0) return;
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + notches * scroll_unit());
}

void SettingsArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The content's height depends on the width its descriptions wrap at.
    updateGeometry();
}

bool SettingsArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == viewport() && event->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QScrollArea::eventFilter(watched, event);
}

FileList::FileList(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
}

void FileList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        emit remove_requested();
        event->accept();
        return;
    }
    const bool with_modifier = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier);
    if (with_modifier && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        emit move_requested(event->key() == Qt::Key_Up ? -1 : 1);
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

QStringList dropped_files(const QList<QUrl>& urls) {
    QStringList files;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        if (info.isFile()) files << info.absoluteFilePath();
    }
    return files;
}

void FileList::set_drop_target(bool on) {
    if (property("dropTarget").toBool() == on) return;
    setProperty("dropTarget", on);
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void FileList::dragEnterEvent(QDragEnterEvent* event) {
    const bool takes = event->mimeData()->hasUrls() && !dropped_files(event->mimeData()->urls()).isEmpty();
    set_drop_target(takes);
    if (takes)
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileList::dragLeaveEvent(QDragLeaveEvent* event) {
    set_drop_target(false);
    QListWidget::dragLeaveEvent(event);
}

void FileList::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileList::dropEvent(QDropEvent* event) {
    set_drop_target(false);
    const QStringList files = event->mimeData()->hasUrls() ? dropped_files(event->mimeData()->urls()) : QStringList();
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit files_dropped(files);
}

}  // namespace hakowake::gui
