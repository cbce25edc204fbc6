// The main window without runs: its opening state, the file list, drops, the mode switch, the
// options, the size it opens at and the layout on a low screen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>

#include "gui/widgets.h"
#include "gui/window_geometry.h"
#include "gui_test_support.h"

namespace hakowake::test {
namespace {

using gui::App;

class WindowTest : public TempDirTest {
protected:
    // Empty files are enough for the list; runs are tested elsewhere.
    QString touch(const QString& name) {
        write_file(path(name), QByteArray("x"));
        return path(name);
    }
    QStringList list_texts(const App& app) {
        QStringList texts;
        for (int i = 0; i < app.files_listbox->count(); ++i) texts << app.files_listbox->item(i)->text();
        return texts;
    }
};

TEST_F(WindowTest, OpensWithTheStartingValues) {
    auto app = make_window();
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Hakowake - 音声の章分割"));
    EXPECT_TRUE(app->reading_mode_radio->isChecked());
    EXPECT_TRUE(app->reading_options_frame->isVisible());
    EXPECT_FALSE(app->music_options_frame->isVisible());
    EXPECT_TRUE(app->keep_order_radio->isChecked());
    EXPECT_EQ(app->chapter_template_entry->text(), QStringLiteral("第N章"));
    for (QCheckBox* c : {app->combine_check, app->cd_fill_check, app->skip_reencode_check, app->announce_chapters_check,
                         app->daisy_check, app->cue_check, app->prioritize_speed_check}) {
        EXPECT_FALSE(c->isChecked()) << c->objectName().toStdString();
        EXPECT_TRUE(c->isEnabled()) << c->objectName().toStdString();
    }
    EXPECT_EQ(app->run_button->text(), QStringLiteral("実行"));
    EXPECT_FALSE(app->run_button->isEnabled());
    EXPECT_FALSE(app->cancel_button->isEnabled());
    EXPECT_FALSE(app->open_output_button->isEnabled());
    EXPECT_FALSE(app->running_speed_check->isVisible());
    EXPECT_FALSE(app->bottom->isVisible());
    EXPECT_EQ(app->files_count_label->text(), QStringLiteral("選択済み: なし"));
    EXPECT_EQ(app->footer_label->text(), QStringLiteral("v1.5.1 ／ Nagiya"));
    EXPECT_EQ(text_colour(app->footer_label), QStringLiteral("#666666"));
    // Meiryo is not installed here, so the window falls back to Noto Sans CJK JP.
    EXPECT_EQ(gui::ui_font_family(), QStringLiteral("Noto Sans CJK JP"));
    EXPECT_EQ(app->run_button->font().family(), QStringLiteral("Noto Sans CJK JP"));
    EXPECT_EQ(app->log_area->font().pointSize(), 11);
    EXPECT_EQ(app->status_label->font().pointSize(), 12);
    EXPECT_TRUE(app->status_label->font().bold());
    EXPECT_EQ(app->footer_label->font().pointSize(), 9);
    EXPECT_GE(app->width(), 780);
    EXPECT_EQ(app->minimumWidth(), 700);
    EXPECT_EQ(app->minimumHeight(), std::min(360, app->height()));
}

TEST_F(WindowTest, ListKeepsEachFileOnceInTheChosenOrderAndMovesAndRemoves) {
    auto app = make_window();
    const QString a = touch("a.wav"), b = touch("b.mp3"), c = touch("c.flac");
    app->add_files({a, b, a});
    app->add_files({b, c});
    EXPECT_EQ(app->selected_files(), (QStringList{a, b, c}));
    EXPECT_EQ(list_texts(*app), (QStringList{"a.wav", "b.mp3", "c.flac"}));
    EXPECT_EQ(app->files_count_label->text(), QStringLiteral("選択済み (3件、並べ替えは Ctrl+↑↓ か ↑↓ ボタンで):"));
    EXPECT_TRUE(app->run_button->isEnabled());

    // Up on the first and down on the last do nothing.
    app->files_listbox->setCurrentRow(0);
    app->move_up_button->click();
    EXPECT_EQ(app->selected_files(), (QStringList{a, b, c}));
    app->files_listbox->setCurrentRow(2);
    app->move_down_button->click();
    EXPECT_EQ(app->selected_files(), (QStringList{a, b, c}));
    // The selection travels with the file.
    app->move_up_button->click();
    EXPECT_EQ(app->selected_files(), (QStringList{a, c, b}));
    EXPECT_EQ(app->files_listbox->currentRow(), 1);
    // By keyboard in the list: Ctrl (or Alt) with an arrow moves the selected file, focus stays.
    app->files_listbox->setFocus();
    QTest::keyClick(app->files_listbox, Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(app->selected_files(), (QStringList{c, a, b}));
    QTest::keyClick(app->files_listbox, Qt::Key_Down, Qt::AltModifier);
    QTest::keyClick(app->files_listbox, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(app->selected_files(), (QStringList{a, b, c}));
    EXPECT_EQ(app->files_listbox->currentRow(), 2);
    // A plain arrow only moves the selection.
    QTest::keyClick(app->files_listbox, Qt::Key_Up);
    EXPECT_EQ(app->selected_files(), (QStringList{a, b, c}));
    EXPECT_EQ(app->files_listbox->currentRow(), 1);
    app->files_listbox->setCurrentRow(2);
    app->move_up_button->click();
    EXPECT_EQ(app->selected_files(), (QStringList{a, c, b}));

    // Removing the last entry selects the new last one; Delete and BackSpace remove too.
    app->files_listbox->setCurrentRow(2);
    app->remove_file_button->click();
    EXPECT_EQ(app->selected_files(), (QStringList{a, c}));
    EXPECT_EQ(app->files_listbox->currentRow(), 1);
    EXPECT_EQ(app->files_count_label->text(), QStringLiteral("選択済み (2件、並べ替えは Ctrl+↑↓ か ↑↓ ボタンで):"));
    QTest::keyClick(app->files_listbox, Qt::Key_Delete);
    EXPECT_EQ(app->selected_files(), (QStringList{a}));
    EXPECT_EQ(app->files_count_label->text(), QStringLiteral("選択済み (1件):"));
    app->files_listbox->setCurrentRow(0);
    QTest::keyClick(app->files_listbox, Qt::Key_Backspace);
    EXPECT_TRUE(app->selected_files().isEmpty());
    EXPECT_EQ(app->files_count_label->text(), QStringLiteral("選択済み: なし"));
    EXPECT_FALSE(app->run_button->isEnabled());
    EXPECT_EQ(app->run_button->text(), QStringLiteral("実行"));
}

TEST_F(WindowTest, VideoFilesTurnTheSkipOptionOffUntilTheyAreRemoved) {
    auto app = make_window();
    app->skip_reencode_check->setChecked(true);
    const QString audio = touch("talk.mp3"), video = touch("TALK.MP4");
    app->add_files({audio});
    EXPECT_TRUE(app->skip_reencode_check->isEnabled());
    EXPECT_TRUE(app->skip_reencode_check->isChecked());
    app->add_files({video});
    EXPECT_TRUE(app->has_video_selection());
    EXPECT_FALSE(app->skip_reencode_check->isEnabled());
    EXPECT_FALSE(app->skip_reencode_check->isChecked());
    app->files_listbox->setCurrentRow(1);
    app->remove_selected_file();
    EXPECT_FALSE(app->has_video_selection());
    EXPECT_TRUE(app->skip_reencode_check->isEnabled());
    EXPECT_FALSE(app->skip_reencode_check->isChecked());
    // A click on the description of a disabled option changes nothing.
    app->add_files({video});
    auto* description = app->findChild<gui::ClickableLabel*>(QStringLiteral("skip_reencode_check_description"));
    ASSERT_NE(description, nullptr);
    QTest::mouseClick(description, Qt::LeftButton);
    EXPECT_FALSE(app->skip_reencode_check->isChecked());
}

// Drags `urls` onto the file list as a file manager does; true when the list took the drop.
bool drop_onto(App& app, const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    QWidget* target = app.files_listbox->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

TEST_F(WindowTest, DroppedFilesAreAddedLikeChosenOnes) {
    auto app = make_window();
    const QString a = touch("one.wav"), v = touch("two.mkv"), b = touch("three.ogg");
    QDir(temp_.path()).mkdir(QStringLiteral("folder"));
    EXPECT_TRUE(drop_onto(
        *app, {QUrl::fromLocalFile(v), QUrl::fromLocalFile(path("folder")),
               QUrl(QStringLiteral("https://x.example/a.mp3")), QUrl::fromLocalFile(a), QUrl::fromLocalFile(v)}));
    EXPECT_EQ(app->selected_files(), (QStringList{v, a}));
    EXPECT_FALSE(app->skip_reencode_check->isEnabled());
    EXPECT_TRUE(app->run_button->isEnabled());
    // Nothing but a folder: refused at the door.
    EXPECT_FALSE(drop_onto(*app, {QUrl::fromLocalFile(path("folder"))}));
    EXPECT_TRUE(drop_onto(*app, {QUrl::fromLocalFile(b), QUrl::fromLocalFile(a)}));
    EXPECT_EQ(app->selected_files(), (QStringList{v, a, b}));
    EXPECT_EQ(app->files_count_label->text(), QStringLiteral("選択済み (3件、並べ替えは Ctrl+↑↓ か ↑↓ ボタンで):"));
    // A file already in the list is kept once, and the status says why nothing changed.
    EXPECT_EQ(app->status_label->text(), QStringLiteral("すでに一覧にあるため追加しませんでした: one.wav"));
    EXPECT_TRUE(app->status_label->isVisible());

    // The list is highlighted while files it takes are over it, and no longer once they leave.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(b)});
    QWidget* target = app->files_listbox->viewport();
    QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(app->files_listbox->property("dropTarget").toBool());
    QDragLeaveEvent leave;
    QApplication::sendEvent(target, &leave);
    EXPECT_FALSE(app->files_listbox->property("dropTarget").toBool());
}

TEST_F(WindowTest, MusicModeShowsTheOrderChoiceAndKeepsTheReadingSettings) {
    auto app = make_window();
    app->chapter_template_entry->setText(QStringLiteral("第N話"));
    app->cd_fill_check->setChecked(true);
    app->music_mode_radio->click();
    EXPECT_FALSE(app->reading_options_frame->isVisible());
    EXPECT_TRUE(app->music_options_frame->isVisible());
    EXPECT_TRUE(app->keep_order_radio->isVisible());
    EXPECT_TRUE(app->reorder_radio->isVisible());
    app->reading_mode_radio->click();
    EXPECT_TRUE(app->reading_options_frame->isVisible());
    EXPECT_EQ(app->chapter_template_entry->text(), QStringLiteral("第N話"));
    EXPECT_TRUE(app->cd_fill_check->isChecked());
}

TEST_F(WindowTest, ADescriptionClickTogglesItsOption) {
    auto app = make_window();
    for (const char* name : {"combine_check", "cd_fill_check", "announce_chapters_check", "daisy_check", "cue_check",
                             "prioritize_speed_check"}) {
        auto* check = app->findChild<QCheckBox*>(QString::fromLatin1(name));
        auto* description = app->findChild<gui::ClickableLabel*>(QString::fromLatin1(name) + "_description");
        ASSERT_NE(description, nullptr) << name;
        QTest::mouseClick(description, Qt::LeftButton);
        EXPECT_TRUE(check->isChecked()) << name;
        QTest::mouseClick(description, Qt::LeftButton);
        EXPECT_FALSE(check->isChecked()) << name;
        EXPECT_EQ(check->accessibleDescription(), description->text()) << name;
        // Read once, as the check box's description: the hint itself is hidden from screen readers.
        QAccessibleInterface* hint = QAccessible::queryAccessibleInterface(description);
        ASSERT_NE(hint, nullptr);
        EXPECT_TRUE(hint->state().invisible) << name;
        EXPECT_TRUE(hint->text(QAccessible::Name).isEmpty()) << name;
    }
}

TEST_F(WindowTest, SpeedCheckButtonsShareOneSettingAndLogNothingWhenIdle) {
    auto app = make_window();
    app->prioritize_speed_check->setChecked(true);
    EXPECT_TRUE(app->running_speed_check->isChecked());
    EXPECT_TRUE(app->controller().prioritize_speed());
    app->running_speed_check->setChecked(false);
    EXPECT_FALSE(app->prioritize_speed_check->isChecked());
    EXPECT_FALSE(app->controller().prioritize_speed());
    EXPECT_TRUE(log_lines(*app).isEmpty());
}

TEST(WindowPlacement, FollowsTheWorkArea) {
    using gui::place_window;
    using gui::WindowPlacement;
    const QSize screen(1920, 1080);
    // Work area 0..1040: 650 asked opens 770 high at y = 8; 950 asked opens 1000 high.
    EXPECT_EQ(place_window({800, 650}, gui::WorkAreaBounds{0, 1040}, screen),
              (WindowPlacement{QRect(560, 8, 800, 770), QSize(700, 360)}));
    EXPECT_EQ(place_window({800, 950}, gui::WorkAreaBounds{0, 1040}, screen).frame, QRect(560, 8, 800, 1000));
    // No work area on a screen 768 high: 664 available.
    EXPECT_EQ(place_window({800, 900}, std::nullopt, QSize(1024, 768)).frame.height(), 664);
    // At least 400, even on a lower screen; the minimum height follows a low window.
    const WindowPlacement low = place_window({800, 900}, std::nullopt, QSize(1024, 300));
    EXPECT_EQ(low.frame.height(), 400);
    EXPECT_EQ(place_window({800, 200}, gui::WorkAreaBounds{0, 1040}, screen).minimum, QSize(700, 320));
    // Narrow requests open 780 wide; a narrower screen puts the window at x = 0.
    EXPECT_EQ(place_window({500, 300}, std::nullopt, screen).frame.width(), 780);
    EXPECT_EQ(place_window({900, 300}, std::nullopt, QSize(800, 600)).frame.x(), 0);
    // A work area below a top panel.
    EXPECT_EQ(place_window({800, 650}, gui::WorkAreaBounds{40, 1040}, screen).frame, QRect(560, 48, 800, 770));
}

TEST_F(WindowTest, OnALowWindowTheSettingsScrollAndTheRunControlsStayVisible) {
    auto app = make_window();
    app->add_files({touch("a.wav")});
    app->ensure_status_label_visible();
    app->ensure_log_area_visible();
    app->set_status(QStringLiteral("状態の行"), gui::STATUS_COLOUR_NEUTRAL);
    app->resize(780, 360);
    ASSERT_TRUE(wait_until([&] { return app->height() == 360; }, 2000));
    QTest::qWait(100);
    QScrollBar* bar = app->settings_area->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());
    const QRect window_rect = app->rect();
    for (QWidget* w : {static_cast<QWidget*>(app->run_button), static_cast<QWidget*>(app->status_label),
                       static_cast<QWidget*>(app->log_area), static_cast<QWidget*>(app->footer_label)}) {
        const QRect r(w->mapTo(app.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
        EXPECT_TRUE(window_rect.contains(r))
            << w->objectName().toStdString() << " " << r.y() << "+" << r.height() << " settings "
            << app->settings_area->height() << " step3 " << app->step3->height() << " bottom " << app->bottom->height()
            << " footer " << app->footer->height() << " min " << app->bottom->minimumSizeHint().height() << " "
            << app->step3->minimumSizeHint().height();
        EXPECT_GT(r.height(), 10) << w->objectName().toStdString();
    }

    // The wheel: a fine step below 120 scrolls nothing, 240 scrolls two tenths of the view.
    auto wheel = [&](int delta) {
        QWidget* viewport = app->settings_area->viewport();
        QWheelEvent event(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    };
    bar->setValue(0);
    wheel(-60);
    EXPECT_EQ(bar->value(), 0);
    wheel(-240);
    EXPECT_EQ(bar->value(), std::min(bar->maximum(), 2 * app->settings_area->scroll_unit()));
    EXPECT_GT(bar->value(), 0);

    // Tall enough: the scroll bar goes and the settings show from the top.
    app->resize(780, 1000);
    wait_until([&] { return !bar->isVisible(); }, 2000);
    EXPECT_EQ(app->height(), 1000);
    EXPECT_FALSE(bar->isVisible()) << app->settings_area->height() << " " << app->settings_area->widget()->height()
                                   << " " << app->settings_area->sizeHint().height();
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(WindowTest, EveryControlHasAJapaneseNameAndTabFollowsTheSteps) {
    auto app = make_window();
    app->add_files({touch("a.wav"), touch("b.wav")});
    app->files_listbox->setCurrentRow(0);
    auto japanese = [](const QString& s) {
        return std::any_of(s.begin(), s.end(), [](QChar c) { return c.unicode() >= 0x3000; });
    };
    for (QWidget* w : app->findChildren<QWidget*>()) {
        if (w->focusPolicy() == Qt::NoFocus || qobject_cast<QScrollBar*>(w) != nullptr) continue;
        if (w->objectName().isEmpty() || w->objectName().startsWith(QStringLiteral("qt_"))) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(iface, nullptr);
        EXPECT_TRUE(japanese(iface->text(QAccessible::Name))) << w->objectName().toStdString();
    }
    QAccessibleInterface* progress = QAccessible::queryAccessibleInterface(app->progress_bar);
    EXPECT_EQ(progress->role(), QAccessible::ProgressBar);
    EXPECT_EQ(progress->text(QAccessible::Name), QStringLiteral("進み具合"));
    app->set_status(QStringLiteral("準備中..."), gui::STATUS_COLOUR_NEUTRAL);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(app->status_label)->text(QAccessible::Name),
              QStringLiteral("状態: 準備中..."));

    // Tab from the first control walks the steps in order (radio groups and disabled buttons aside).
    app->activateWindow();
    QApplication::setActiveWindow(app.get());
    app->select_button->setFocus();
    QStringList visited;
    // Pixels of the focus ring's amber in a widget as drawn now (blended into the background where
    // the ring is drawn smoothed, as around the radio buttons); nothing else in the window is amber.
    const auto ring_pixels = [](QWidget* w) {
        const QImage image = w->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() - c.blue() > 100 && c.green() - c.blue() > 60) ++count;
            }
        return count;
    };
    for (int i = 0; i < 16; ++i) {
        QWidget* focused = QApplication::focusWidget();
        visited << focused->objectName();
        // The control with the focus wears the ring plainly: a line of it around, corners aside.
        EXPECT_GE(ring_pixels(focused), 3 * (focused->width() + focused->height()) / 2)
            << focused->objectName().toStdString();
        QTest::keyClick(focused, Qt::Key_Tab);
        EXPECT_EQ(ring_pixels(focused), 0) << focused->objectName().toStdString();  // gone when it leaves
    }
    const QStringList expected = {"select_button",
                                  "files_listbox",
                                  "move_up_button",
                                  "move_down_button",
                                  "remove_file_button",
                                  "reading_mode_radio",
                                  "chapter_template_entry",
                                  "combine_check",
                                  "cd_fill_check",
                                  "skip_reencode_check",
                                  "announce_chapters_check",
                                  "daisy_check",
                                  "cue_check",
                                  "prioritize_speed_check",
                                  "run_button"};
    EXPECT_EQ(visited.mid(0, expected.size()), expected);
}

}  // namespace
}  // namespace hakowake::test
