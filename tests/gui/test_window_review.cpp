// The chapter review in the window: a real reading whose second heading the recogniser does not
// hear, mended in the list and made again without recognition; an earlier result folder opened by
// a drop; edits the list refuses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <iostream>

#include "core/audio/audio_io.h"
#include "core/chapters/chapter_list.h"
#include "core/runs/reading_options.h"
#include "gui/chapter_review.h"
#include "gui/widgets.h"
#include "gui_test_support.h"

namespace hakowake::test {
namespace {

using gui::App;
using gui::ChapterReview;

class WindowReviewTest : public TempDirTest {
protected:
    void SetUp() override {
        saved_data_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(path("xdg")));  // earlier results go to a trash of the test's own
    }
    void TearDown() override {
        if (saved_data_.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", saved_data_);
    }
    static QStringList column(const QTreeWidget* table, int c) {
        QStringList texts;
        for (int i = 0; i < table->topLevelItemCount(); ++i) texts << table->topLevelItem(i)->text(c);
        return texts;
    }
    static ChapterReview* wait_for_review(App& app) {
        EXPECT_TRUE(wait_until([&] { return app.review() != nullptr && app.review()->isVisible(); }, 5000));
        return app.review();
    }
    // Drops `folder` on the window as the file manager does.
    static void drop_folder(App& app, const QString& folder) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(folder)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&app, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&app, &drop);
        ASSERT_TRUE(drop.isAccepted());
    }
    // The review window as the screenshots show it, when a folder for them is named.
    static void screenshot(QWidget* review, const QString& name) {
        const QString dir = qEnvironmentVariable("HAKOWAKE_SCREENSHOT_DIR");
        if (dir.isEmpty()) return;
        review->resize(1024, 600);
        QApplication::processEvents();
        ASSERT_TRUE(review->grab().save(QDir(dir).filePath(name)));
    }

private:
    QByteArray saved_data_;
};

TEST_F(WindowReviewTest, AMissedHeadingIsAddedAtItsOpeningAndTheFilesAreMadeAgain) {
    // Three chapters read by the real voice; the second heading is said at a fortieth of the loudness,
    // where the real base model does not hear it.
    speak_japanese(QStringLiteral("第1章。むかしむかし、ある村に、おじいさんとおばあさんが住んでいました。"),
                   path("p1.wav"));
    speak_japanese(QStringLiteral("第2章。"), path("h2.wav"));
    speak_japanese(QStringLiteral("おじいさんは山へ柴刈りに、おばあさんは川へ洗濯に行きました。"), path("p2.wav"));
    speak_japanese(QStringLiteral("第3章。川上から、大きな桃が、どんぶらこと流れてきました。"), path("p3.wav"));
    QDir().mkpath(path("books"));
    const QString book = path("books/book.wav");
    // Pauses of 2.5 s around the middle part, and 0.6 s between the quiet heading and its sentence.
    const QString graph = QStringLiteral(
        "anullsrc=r=48000:cl=mono,atrim=0:2.5[s1];anullsrc=r=48000:cl=mono,atrim=0:0.6[s2];"
        "anullsrc=r=48000:cl=mono,atrim=0:2.5[s3];[1]volume=0.01[q];[0][s1][q][s2][2][s3][3]concat=n=7:v=0:a=1");
    run_ffmpeg({"-i", path("p1.wav"), "-i", path("h2.wav"), "-i", path("p2.wav"), "-i", path("p3.wav"),
                "-filter_complex", graph, "-ar", "48000", "-ac", "1", book});
    // Where the second chapter's speech begins: after the first part, the pause, the quiet heading
    // and the short pause after it.
    const double second_speech = get_audio_duration(path("p1.wav")) + 2.5 + get_audio_duration(path("h2.wav")) + 0.6;

    QDir().mkpath(path("cache/hakowake/models"));
    ASSERT_TRUE(QFile::link(QStringLiteral(HAKOWAKE_SOURCE_DIR "/.models/whisper-base"),
                            path("cache/hakowake/models/whisper-base")));
    const QByteArray saved_cache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
    gui::AppOptions options;
    options.reading_defaults.model_size = QStringLiteral("base");
    auto app = make_window(options);
    EXPECT_FALSE(app->review_button->isEnabled());
    app->add_files({book});
    app->run_button->click();
    const bool finished =
        wait_until([&] { return !app->controller().running() && app->settings_area->isVisible(); }, 400000);
    if (saved_cache.isNull())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", saved_cache);
    ASSERT_TRUE(finished);
    const QString out = path("books/book");
    ASSERT_TRUE(QFileInfo(out + "/CD1").isDir()) << log_lines(*app).join("\n").toStdString();
    // The recogniser must have missed the heading, or this test shows nothing.
    const std::vector<ListedChapter> heard =
        detected_chapters(read_transcript(out + "/" + TRANSCRIPT_FILE_NAME), DEFAULT_PATTERN);
    QStringList numbers;
    for (const ListedChapter& c : heard) numbers << QString::number(c.number);
    ASSERT_EQ(numbers, (QStringList{"1", "3"})) << "the quiet heading was heard: the test needs one that is missed";
    EXPECT_EQ(QDir(out).entryList({"*.wav"}, QDir::Files, QDir::Name), (QStringList{"1.wav", "3.wav"}));

    // The review: the gap is marked at chapter 3 and points to the opening inside it.
    ASSERT_TRUE(app->review_button->isEnabled());
    app->review_button->click();
    ChapterReview* review = wait_for_review(*app);
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(column(review->chapter_table, 0), (QStringList{"第1章", "第3章"}));
    EXPECT_EQ(column(review->chapter_table, 4), (QStringList{"", "⚠ 前に第2章が抜けています"}));
    EXPECT_TRUE(review->summary_label->text().contains("元の録音: book.wav"))
        << review->summary_label->text().toStdString();
    EXPECT_TRUE(review->remake_button->isEnabled());
    review->select_chapter(1);
    const QTreeWidgetItem* opening = review->opening_table->currentItem();
    ASSERT_NE(opening, nullptr);
    EXPECT_EQ(opening->text(2), "第2章?");
    const std::optional<double> opening_time = parse_chapter_time(opening->text(0));
    ASSERT_TRUE(opening_time);
    EXPECT_NEAR(*opening_time, second_speech, 0.8);
    EXPECT_EQ(review->number_box->value(), 2);
    screenshot(review, QStringLiteral("chapter_review_gap.png"));

    review->add_opening_button->click();
    EXPECT_EQ(column(review->chapter_table, 0), (QStringList{"第1章", "第2章", "第3章"}));
    EXPECT_EQ(column(review->chapter_table, 4), (QStringList{"", "", ""}));

    // 作り直す: the earlier result goes to the trash once the person agrees; no recognition.
    const qsizetype lines_before = log_lines(*app).size();
    QElapsedTimer remake;
    {
        const MessageBoxAnswerer answerer({QMessageBox::Yes});
        remake.start();
        review->remake_button->click();
        ASSERT_TRUE(wait_for_idle(*app));
        EXPECT_EQ(answerer.titles(), QStringList{"前回の結果があります"});
    }
    std::cout << "[ measured ] remake of a " << get_audio_duration(book) << " s reading: " << remake.elapsed()
              << " ms\n";
    const QStringList remake_lines = log_lines(*app).mid(lines_before);
    EXPECT_TRUE(std::any_of(remake_lines.begin(), remake_lines.end(), [](const QString& l) {
        return l.endsWith("保存された文字起こしを使うため、音声の聞き取りを省きます。");
    })) << remake_lines.join("\n").toStdString();
    EXPECT_TRUE(std::none_of(remake_lines.begin(), remake_lines.end(),
                             [](const QString& l) { return l.contains("音声を聞き取り中"); }));
    EXPECT_TRUE(app->status_label->text().startsWith("完了しました")) << app->status_label->text().toStdString();
    EXPECT_EQ(QDir(out).entryList({"*.wav"}, QDir::Files, QDir::Name), (QStringList{"1.wav", "2.wav", "3.wav"}));
    EXPECT_EQ(QDir(out + "/CD1").entryList({"*.wav"}, QDir::Files, QDir::Name),
              (QStringList{"1.wav", "2.wav", "3.wav"}));
    // Chapter 2 starts at the opening (its cut stands in the pause before it, as the table of
    // contents says) and holds its speech up to chapter 3.
    EXPECT_GT(get_audio_duration(out + "/2.wav"), heard[1].time - *opening_time - 0.5);
    const QString contents = QString::fromUtf8(read_file(out + "/" + TABLE_OF_CONTENTS_FILE_NAME));
    const QRegularExpressionMatch where = QRegularExpression("2\\.wav .*録音の位置 0:00:([0-9]{2})").match(contents);
    ASSERT_TRUE(where.hasMatch()) << contents.toStdString();
    EXPECT_NEAR(where.captured(1).toDouble(), *opening_time, 1.5) << contents.toStdString();
    // The list it used is saved beside the transcript, and the first result is in the trash.
    EXPECT_EQ(read_chapter_list(out + "/" + CHAPTER_LIST_FILE_NAME, 60.0).size(), 3U);
    // Opened again, the review starts from the corrected list, with nothing left to check.
    ASSERT_TRUE(app->review_button->isEnabled());
    app->review_button->click();
    review = wait_for_review(*app);
    ASSERT_NE(review, nullptr);
    EXPECT_TRUE(review->folder().chapters_from_list);
    EXPECT_EQ(column(review->chapter_table, 0), (QStringList{"第1章", "第2章", "第3章"}));
    EXPECT_EQ(column(review->chapter_table, 4), (QStringList{"", "", ""}));
    review->close_button->click();
    EXPECT_TRUE(QFileInfo(path("xdg/Trash/files/book/3.wav")).isFile());
    EXPECT_FALSE(QFileInfo(path("xdg/Trash/files/book/2.wav")).exists());
}

TEST_F(WindowReviewTest, AnEarlierResultOpensByADropAndBadEditsAreRefused) {
    // A result made from a saved transcript: markers at 0.3 s and 2 s of a 4 s recording.
    const QString transcript = path("talk.json");
    write_two_chapter_transcript(transcript);
    make_audio(path("talk.wav"), QStringLiteral("sine=frequency=440"), 4, 44100,
               2);  // CD audio: its sheets are written
    {
        gui::AppOptions options;
        options.reading_defaults.transcript_path = transcript;
        auto first = make_window(options);
        first->add_files({path("talk.wav")});
        first->cd_fill_check->setChecked(true);
        first->cue_check->setChecked(true);
        first->run_button->click();
        ASSERT_TRUE(wait_for_idle(*first));
        ASSERT_TRUE(QFileInfo(path("talk/CD1")).isDir());
        ASSERT_TRUE(QFileInfo(path("talk/すきま埋め版")).isDir());
        ASSERT_TRUE(QFileInfo(path("talk/CD1.cue")).isFile());
    }

    // A new window: the folder dropped on it opens its review, with the recording found beside it.
    auto app = make_window();
    drop_folder(*app, path("talk"));
    ChapterReview* review = wait_for_review(*app);
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(column(review->chapter_table, 1), (QStringList{"0:00:00.3", "0:00:02.0"}));
    EXPECT_EQ(column(review->chapter_table, 3), (QStringList{"第1章", "第2章"}));
    EXPECT_EQ(review->folder().recordings, QStringList{path("talk.wav")});
    EXPECT_TRUE(review->remake_button->isEnabled());

    // Each control is named and reached by Tab, in the order of the dialog.
    review->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(review));
    review->chapter_table->setFocus();
    QStringList reached;
    for (int i = 0; i < 10; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        reached << focused->accessibleName();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(reached,
              (QStringList{"章の一覧", "章が始まるかもしれない所", "選んだ所に章を加える", "章を加える時刻",
                           "時刻に章を加える", "章番号", "章番号を変える", "選んだ章を削除", "作り直す", "閉じる"}));

    // Edits the list refuses, each with its reason; the list stays as it was.
    const std::vector<ListedChapter> before = review->chapters();
    struct Refused {
        QString time;  // typed into the time box; empty: the other command
        std::function<void()> command;
        QString message;
    };
    const std::vector<Refused> refusals = {
        {"12:3x", {}, "時刻「12:3x」が読めません。「0:12:34.5」(時:分:秒)のように書いてください。"},
        {"0:00:04.0", {}, "時刻 0:00:04.0 は録音の外です(録音の長さは 0:00:04.0 です)。"},
        {"0:00:02.04", {}, "時刻 0:00:02.0 には第2章がもうあります。同じ時刻から2つの章は始められません。"},
        {"",
         [&] {
             review->chapter_table->clearSelection();
             review->renumber_button->click();
         },
         "章が選ばれていません。章の一覧から章を1つ選んでください。"},
        {"", [&] { review->add_at_selected_opening(); },
         "章が始まるかもしれない所が選ばれていません。右の一覧から1つ選んでください。"},
    };
    for (const Refused& r : refusals) {
        if (r.command) {
            r.command();
        } else {
            review->time_entry->setText(r.time);
            review->add_time_button->click();
        }
        EXPECT_EQ(review->message_label->text(), r.message) << r.time.toStdString();
        EXPECT_EQ(review->chapters(), before);
    }
    // Removing is refused for the last chapter only.
    review->select_chapter(1);
    review->remove_button->click();
    EXPECT_EQ(column(review->chapter_table, 0), QStringList{"第1章"});
    review->select_chapter(0);
    review->remove_button->click();
    EXPECT_EQ(review->message_label->text(), "最後の1章は削除できません。章が1つもないと、ファイルを作れません。");
    EXPECT_EQ(review->chapters().size(), 1U);
    // A chapter at a typed time, renumbered.
    review->time_entry->setText("0:00:03");
    review->number_box->setValue(2);
    review->add_time_button->click();
    review->number_box->setValue(5);
    review->renumber_button->click();
    EXPECT_EQ(column(review->chapter_table, 0), (QStringList{"第1章", "第5章"}));
    EXPECT_EQ(column(review->chapter_table, 4), (QStringList{"", "⚠ 前に第2〜4章が抜けています"}));
    // 作り直す answered "no" at the question on the earlier result: nothing moves, and the review
    // stays open with its edits.
    const QByteArray first_file = read_file(path("talk/1.wav"));
    {
        const MessageBoxAnswerer answerer({QMessageBox::No});
        review->remake_button->click();
        EXPECT_EQ(answerer.titles(), QStringList{"前回の結果があります"});
    }
    EXPECT_TRUE(review->isVisible());
    EXPECT_EQ(review->message_label->text(), "作り直しませんでした。前回の結果はそのままです。");
    EXPECT_EQ(column(review->chapter_table, 0), (QStringList{"第1章", "第5章"}));
    EXPECT_FALSE(app->controller().running());
    EXPECT_EQ(read_file(path("talk/1.wav")), first_file);
    EXPECT_TRUE(QFileInfo(path("talk/2.wav")).isFile());
    EXPECT_FALSE(QFileInfo(path("talk/5.wav")).exists());
    // "yes": made again from the corrected list, with the editions the folder held though the new
    // window has them off.
    {
        const MessageBoxAnswerer answerer({QMessageBox::Yes});
        review->remake_button->click();
        ASSERT_TRUE(wait_for_idle(*app));
    }
    EXPECT_EQ(QDir(path("talk")).entryList({"*.wav"}, QDir::Files, QDir::Name), (QStringList{"1.wav", "5.wav"}));
    EXPECT_TRUE(QFileInfo(path("talk/すきま埋め版")).isDir());
    EXPECT_TRUE(QFileInfo(path("talk/CD1.cue")).isFile());
    EXPECT_TRUE(QFileInfo(path("xdg/Trash/files/talk/2.wav")).isFile());

    // Without its recording the folder opens, and says why it cannot be made again.
    ASSERT_TRUE(QFile::rename(path("talk.wav"), path("talk-moved.wav")));
    drop_folder(*app, path("talk"));
    review = wait_for_review(*app);
    ASSERT_NE(review, nullptr);
    EXPECT_FALSE(review->remake_button->isEnabled());
    EXPECT_TRUE(review->summary_label->text().contains("元の録音が見つかりません。"))
        << review->summary_label->text().toStdString();
    review->close_button->click();

    // A folder without a saved transcript is refused with a message; no review opens.
    QDir().mkpath(path("other"));
    {
        const MessageBoxAnswerer answerer({QMessageBox::Ok});
        app->open_result_folder(path("other"));
        ASSERT_EQ(answerer.texts().size(), 1);
        EXPECT_TRUE(
            answerer.texts().front().endsWith("には文字起こし(文字起こし.json)がありません。"
                                              "読み上げモードで作った結果のフォルダを選んでください。"))
            << answerer.texts().front().toStdString();
    }
    EXPECT_TRUE(wait_until([&] { return app->review() == nullptr; }, 2000));
}

}  // namespace
}  // namespace hakowake::test
