// Closing the window: the decision, the wait for the worker with its deadline, and a close during a
// real run (ask, no, ask again, yes, wait, closed with nothing left behind).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <atomic>

#include "gui/closing.h"
#include "gui_test_support.h"

namespace hakowake::test {
namespace {

using gui::CloseDecision;
using gui::decide_close;

TEST(DecideClose, AsksOnlyDuringARunAndIgnoresASecondPress) {
    EXPECT_EQ(decide_close(false, false), CloseDecision::close_now);
    EXPECT_EQ(decide_close(true, false), CloseDecision::ask);
    EXPECT_EQ(decide_close(true, true), CloseDecision::ignore);
    EXPECT_EQ(decide_close(false, true), CloseDecision::ignore);
}

TEST(WaitThenClose, ClosesWithinOneIntervalOfTheWorkerEnding) {
    QObject context;
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> closed_at{-1};
    int timeouts = 0;
    gui::wait_then_close(
        &context, [&] { return clock.elapsed() < 600; }, [&] { closed_at = clock.elapsed(); }, [&] { ++timeouts; }, 120,
        200);
    EXPECT_EQ(closed_at, -1);  // returns at once
    ASSERT_TRUE(wait_until([&] { return closed_at >= 0; }, 5000));
    EXPECT_GE(closed_at, 600);
    EXPECT_LE(closed_at, 600 + 200 + 400);  // one interval, and room for a busy machine
    EXPECT_EQ(timeouts, 0);
}

TEST(WaitThenClose, ClosesAtTheDeadlineWhileTheWorkerStillRuns) {
    for (const bool failing_action : {false, true}) {
        QObject context;
        QElapsedTimer clock;
        clock.start();
        qint64 closed_at = -1;
        int timeouts = 0;
        gui::wait_then_close(
            &context, [] { return true; }, [&] { closed_at = clock.elapsed(); },
            [&] {
                ++timeouts;
                if (failing_action) throw std::runtime_error("ignored");
            },
            0.5, 50);
        ASSERT_TRUE(wait_until([&] { return closed_at >= 0; }, 5000));
        EXPECT_GE(closed_at, 500);
        EXPECT_LE(closed_at, 500 + 50 + 400);
        EXPECT_EQ(timeouts, 1);
    }
}

TEST(WaitThenClose, AWorkerAlreadyGoneClosesAtOnceAndAGoneWindowIsLeftAlone) {
    QObject context;
    bool closed = false;
    gui::wait_then_close(
        &context, [] { return false; }, [&] { closed = true; });
    EXPECT_TRUE(closed);

    auto gone = std::make_unique<QObject>();
    bool closed_late = false;
    gui::wait_then_close(
        gone.get(), [] { return true; }, [&] { closed_late = true; }, {}, 0.1, 20);
    gone.reset();
    QTest::qWait(300);
    EXPECT_FALSE(closed_late);
}

class WindowCloseTest : public TempDirTest {};

TEST_F(WindowCloseTest, AnIdleWindowClosesWithoutAQuestion) {
    auto app = make_window();
    const MessageBoxAnswerer answerer({});
    app->close();
    EXPECT_FALSE(app->isVisible());
    QTest::qWait(100);
    EXPECT_TRUE(answerer.titles().isEmpty());
}

TEST_F(WindowCloseTest, ClosingDuringARunAsksCancelsWaitsAndLeavesNothingBehind) {
    auto app = make_window();
    QStringList files;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        make_audio(path(QString::fromLatin1(name)), QStringLiteral("sine=frequency=440"), 1800, 8000, 1);
        files << path(QString::fromLatin1(name));
    }
    app->music_mode_radio->click();
    app->add_files(files);
    app->run_button->click();
    ASSERT_TRUE(app->controller().running());

    MessageBoxAnswerer answerer({QMessageBox::No, QMessageBox::Yes});
    app->close();
    ASSERT_EQ(answerer.titles(), QStringList{QStringLiteral("処理中です")});
    EXPECT_EQ(answerer.texts(), QStringList{QStringLiteral("処理中です。中断して閉じますか？")});
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(app->controller().running());
    EXPECT_FALSE(app->is_closing());

    app->close();
    ASSERT_EQ(answerer.titles().size(), 2);
    EXPECT_TRUE(app->is_closing());
    EXPECT_FALSE(app->cancel_button->isEnabled());
    // The window waits for the worker; another press asks nothing.
    if (app->isVisible()) {
        EXPECT_EQ(app->status_label->text(), QStringLiteral("中断して閉じています。少しお待ちください..."));
        EXPECT_EQ(text_colour(app->status_label), QStringLiteral("#b35c00"));
        app->close();
        EXPECT_EQ(answerer.titles().size(), 2);
    }
    ASSERT_TRUE(wait_until([&] { return !app->isVisible(); }, 30000));
    EXPECT_FALSE(app->controller().worker_alive());
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({QStringLiteral("tsuzuri*")}, QDir::Dirs | QDir::Hidden).isEmpty());
}

}  // namespace
}  // namespace hakowake::test
