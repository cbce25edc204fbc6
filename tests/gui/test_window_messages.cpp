// The channel between the workers and the window: the drain and its failures, the status line and
// the bar from progress messages, progress-text cleaning, and the update notice's place and link.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "gui/translations.h"
#include "gui/widgets.h"
#include "gui_test_support.h"

namespace hakowake::test {
namespace {

using gui::ChannelMessage;

// Without a percent the message carries -1, which stands for a stage that reports no percentage;
// the bar test relies on this for its last message.
ChannelMessage progress(const QString& text, int percent = -1) {
    ChannelMessage m;
    m.kind = ChannelMessage::Kind::progress;
    m.text = text;
    m.percent = percent;
    return m;
}

// The outcome is passed on unchecked, so a caller can also send a value that no enumerator has.
ChannelMessage done(Outcome outcome) {
    ChannelMessage m;
    m.kind = ChannelMessage::Kind::done;
    m.outcome = outcome;
    return m;
}

ChannelMessage new_version(const QString& version, const QString& link) {
    ChannelMessage m;
    m.kind = ChannelMessage::Kind::new_version;
    m.text = version;
    m.link = link;
    return m;
}

// Qt's own buttons and dialogs speak Japanese, as a screen reader reads them.
TEST(QtTranslations, StandardButtonsAreJapanese) {
    // The translator has to be in place before the box is built, because the buttons take their
    // text when they are created.
    ASSERT_FALSE(gui::install_qt_translations().isEmpty()) << "qtbase_ja.qm was not found";
    QMessageBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("t"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // Only the start is compared, since Qt's translated button texts can go on with a mnemonic
    // such as (&Y).
    EXPECT_TRUE(box.button(QMessageBox::Yes)->text().startsWith(QStringLiteral("はい")));
    EXPECT_TRUE(box.button(QMessageBox::No)->text().startsWith(QStringLiteral("いいえ")));
    EXPECT_TRUE(box.button(QMessageBox::Cancel)->text().startsWith(QStringLiteral("キャンセル")));
}

TEST(RunController, DrainsInOrderAndGoesOnAfterAFailingMessage) {
    gui::RunController controller;
    QStringList handled, failures;
    controller.set_handler(
        [&](const ChannelMessage& m) {
            // The throw comes before the append, so "bad" never reaches handled; its text arrives
            // through the second callback instead.
            if (m.text == QStringLiteral("bad")) throw std::runtime_error("表示できません");
            handled << m.text;
        },
        [&](const QString& error) { failures << error; });
    controller.start_draining(50);
    controller.put_line(QStringLiteral("one"));
    controller.put_line(QStringLiteral("bad"));
    // Joining at once fixes the order as one, bad, two although the last comes from another
    // thread, so the lists can be compared exactly.
    std::thread([&] { controller.put_line(QStringLiteral("two")); }).join();
    // Two is the full count here, as "bad" is not added. "two" was put after it, so once it is
    // handled the failure has been recorded as well.
    ASSERT_TRUE(wait_until([&] { return handled.size() == 2; }, 2000));
    EXPECT_EQ(handled, (QStringList{"one", "two"}));
    EXPECT_EQ(failures, QStringList{"表示できません"});
    // The drain keeps rescheduling itself.
    controller.put_line(QStringLiteral("later"));
    // This line was put after the first three were dealt with, so a drain that stopped at the
    // exception or ran only once would leave the count at 2 until the wait times out.
    EXPECT_TRUE(wait_until([&] { return handled.size() == 3; }, 2000));
}

TEST(WindowMessages, AFailureWhileShowingOneMessageIsLoggedAndLaterOnesStillShow) {
    auto app = make_window();
    app->ensure_status_label_visible();
    app->ensure_log_area_visible();
    // 7 matches no known outcome, which makes showing this message fail; the number comes back in
    // the logged error.
    app->controller().put(done(static_cast<Outcome>(7)));
    app->controller().put_line(QStringLiteral("後の行"));
    // Waiting for the later line is enough: messages are handled in order, so the error line is
    // already above it in the log.
    ASSERT_TRUE(wait_until([&] { return log_lines(*app).contains(QStringLiteral("後の行")); }, 2000));
    EXPECT_EQ(log_lines(*app), (QStringList{"(内部表示エラー: 不明な結果です: 7)", "後の行"}));
}

TEST(WindowMessages, ProgressFillsTheBarOnlyWhileAPercentageIsReported) {
    auto app = make_window();
    app->ensure_status_label_visible();
    app->ensure_log_area_visible();
    app->controller().put(progress(QStringLiteral("音声を聞き取り中... 37%(残り目安 4分2秒)"), 37));
    // Draining by hand handles the message at once, so the checks below need no waiting.
    app->controller().drain();
    EXPECT_EQ(app->status_label->text(), QStringLiteral("音声を聞き取り中... 37%(残り目安 4分2秒)"));
    EXPECT_EQ(text_colour(app->status_label), QStringLiteral("#333333"));
    // The maximum is checked with the value, because 37 means 37% only on a range that ends at
    // 100.
    EXPECT_EQ(app->progress_bar->maximum(), 100);
    EXPECT_EQ(app->progress_bar->value(), 37);
    app->controller().put(progress(QStringLiteral("音声を聞き取り中... 38%"), 38));
    app->controller().drain();
    EXPECT_EQ(app->progress_bar->value(), 38);
    app->controller().put(progress(QStringLiteral("CDへの割り振りを計算中...")));
    app->controller().drain();
    // Qt shows a busy indicator when both ends of the range are 0. Had the maximum stayed at 100,
    // the bar would seem stuck at 38%.
    EXPECT_EQ(app->progress_bar->minimum(), 0);
    EXPECT_EQ(app->progress_bar->maximum(), 0);  // moving back and forth again
    EXPECT_TRUE(log_lines(*app).isEmpty());      // progress goes to the status line only
}

TEST(WindowMessages, TheNoticeStandsOnTopBeforeTheFirstRunAndOpensItsPage) {
    auto app = make_window();
    // The file scheme is caught too, so that opening the file link at the end would show up as a
    // second URL.
    const UrlCatcher catcher({QStringLiteral("https"), QStringLiteral("file")});
    // The spaces around the version and the | in the link are deliberate: the label must show the
    // version as it came, and the link must reach the browser whole.
    app->controller().put(new_version(QStringLiteral(" 1.5.2 "), QStringLiteral("https://example.org/news?a=1|b")));
    ASSERT_TRUE(wait_until([&] { return app->version_label->isVisible(); }, 2000));
    EXPECT_EQ(app->version_label->text(), QStringLiteral("新しいバージョン(v 1.5.2 )があります。クリックして開く →"));
    EXPECT_EQ(text_colour(app->version_label), QStringLiteral("#0a5fa8"));
    EXPECT_TRUE(app->bottom->isVisible());
    // The first run's status line and log come below it.
    app->ensure_status_label_visible();
    app->ensure_log_area_visible();
    // Positions are set by the layout once events are processed; read earlier, y() could still
    // hold old values.
    QTest::qWait(50);
    EXPECT_LT(app->version_label->y(), app->status_label->y());
    EXPECT_LT(app->status_label->y(), app->log_area->y());
    QTest::mouseClick(app->version_label, Qt::LeftButton);
    // An assertion, because front() on an empty list is undefined.
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(), QUrl(QStringLiteral("https://example.org/news?a=1|b")));
    // Only web pages are opened.
    app->show_version_notice(QStringLiteral("1.6"), QStringLiteral("file:///bin/sh"));
    // The label now carries the second notice, so this click tries the file link; the count
    // staying at 1 shows that it was refused.
    QTest::mouseClick(app->version_label, Qt::LeftButton);
    EXPECT_EQ(catcher.urls.size(), 1);
}

TEST(WindowMessages, ANoticeDuringARunGoesDirectlyAboveTheLog) {
    auto app = make_window();
    app->ensure_status_label_visible();
    app->ensure_log_area_visible();
    // Here the status line and log exist before the notice, the reverse of the test above, so it
    // lands between them: status line, notice, log. The direct call needs no drain.
    app->show_version_notice(QStringLiteral("1.5.2"), QStringLiteral("https://example.org/"));
    QTest::qWait(50);
    EXPECT_LT(app->status_label->y(), app->version_label->y());
    EXPECT_LT(app->version_label->y(), app->log_area->y());
}

}  // namespace
}  // namespace hakowake::test
