// Runs from the window: the widget states through a run, a cancel and each outcome, on small media
// made with ffmpeg; the checks before a run; a vanished file; a double start; the speed setting.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "core/run_messages.h"
#include "gui/widgets.h"
#include "gui_test_support.h"

namespace hakowake::test {
namespace {

using gui::App;

class WindowRunTest : public TempDirTest {
protected:
    QString tone(const QString& name, double seconds, int rate = 8000, int channels = 1) {
        make_audio(path(name), QStringLiteral("sine=frequency=440"), seconds, rate, channels);
        return path(name);
    }
    // The summary's lines, each top line followed by its own, indented by two spaces.
    static QStringList summary_lines(const App& app) {
        QStringList lines;
        for (int i = 0; i < app.result_summary->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* top = app.result_summary->topLevelItem(i);
            lines << top->text(0);
            for (int j = 0; j < top->childCount(); ++j) lines << QStringLiteral("  ") + top->child(j)->text(0);
        }
        return lines;
    }
    QString broken(const QString& name) {
        write_file(path(name), QByteArray("this is not audio"));
        return path(name);
    }
    static bool logged(const App& app, const QString& text) { return log_lines(app).contains(text); }
    static bool logged_starting(const App& app, const QString& start) {
        const QStringList lines = log_lines(app);
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
    }
    // Temporary folders of runs still in the system temporary folder.
    static QStringList leftover_temp_folders() {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("tsuzuri*")}, QDir::Dirs | QDir::Hidden);
    }
    // Half-written files (".tmp_" names) anywhere below `dir`.
    static QStringList half_written(const QString& dir) {
        QStringList found;
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (QFileInfo(f).fileName().startsWith(QStringLiteral(".tmp_"))) found << f;
        }
        return found;
    }
    // The states of the running window, shared by every run below.
    static void expect_running(App& app, bool reading) {
        EXPECT_TRUE(app.controller().running());
        EXPECT_FALSE(app.settings_area->isVisible());
        EXPECT_FALSE(app.run_button->isEnabled());
        EXPECT_TRUE(app.cancel_button->isEnabled());
        EXPECT_FALSE(app.open_output_button->isEnabled());
        for (QWidget* w : {static_cast<QWidget*>(app.select_button), static_cast<QWidget*>(app.move_up_button),
                           static_cast<QWidget*>(app.remove_file_button), static_cast<QWidget*>(app.music_mode_radio),
                           static_cast<QWidget*>(app.chapter_template_entry), static_cast<QWidget*>(app.cd_fill_check),
                           static_cast<QWidget*>(app.skip_reencode_check), static_cast<QWidget*>(app.reorder_radio)})
            EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
        EXPECT_TRUE(app.progress_bar->isVisible());
        EXPECT_TRUE(app.status_label->isVisible());
        EXPECT_TRUE(app.log_area->isVisible());
        EXPECT_EQ(app.running_speed_check->isVisible(), reading);
        EXPECT_EQ(log_lines(app).last(), QStringLiteral("処理を開始します。"));
        EXPECT_EQ(app.status_label->text(), QStringLiteral("準備中..."));
        // The bar sits directly above the log, below the status line.
        EXPECT_LT(app.status_label->y(), app.progress_bar->y());
        EXPECT_LT(app.progress_bar->y(), app.log_area->y());
    }
    // Idle again after a run; `status` empty: the outcome's own text.
    static void expect_idle_after(App& app, Outcome outcome, const QString& colour, const QString& status = {}) {
        EXPECT_FALSE(app.controller().running());
        EXPECT_TRUE(app.settings_area->isVisible());
        EXPECT_TRUE(app.select_button->isEnabled());
        EXPECT_TRUE(app.run_button->isEnabled());
        EXPECT_FALSE(app.cancel_button->isEnabled());
        EXPECT_FALSE(app.progress_bar->isVisible());
        EXPECT_FALSE(app.running_speed_check->isVisible());
        const QString text = status.isEmpty() ? gui::outcome_text(outcome) : status;
        EXPECT_EQ(app.status_label->text(), text);
        EXPECT_EQ(text_colour(app.status_label), colour);
        EXPECT_EQ(log_lines(app).last(), text);
        EXPECT_EQ(app.run_button->text(),
                  outcome == Outcome::success ? QStringLiteral("実行") : QStringLiteral("再実行"));
    }
};

TEST_F(WindowRunTest, MusicRunEndsInSuccessAndOpensItsFolder) {
    auto app = make_window();
    const UrlCatcher catcher({QStringLiteral("file")});
    app->music_mode_radio->click();
    // In the audio-CD format, so that nothing needs checking: plain green, and a summary of one line
    // for the run with its folder and the next step.
    app->add_files({tone("one.wav", 5, 44100, 2), tone("two.wav", 4, 44100, 2)});
    app->run_button->click();
    expect_running(*app, false);
    EXPECT_FALSE(app->result_summary->isVisible());
    ASSERT_TRUE(wait_for_idle(*app));
    expect_idle_after(*app, Outcome::success, QStringLiteral("#1e7b34"));
    EXPECT_TRUE(logged(*app, QStringLiteral("--- 音楽モード: 2件 ---")));
    const QString out = path(QStringLiteral("CD詰め込み結果"));
    EXPECT_TRUE(app->result_summary->isVisible());
    EXPECT_EQ(summary_lines(*app), (QStringList{"音楽モード(2曲): 完了", "  出力先: " + out,
                                                "  次に: 出力フォルダの中身を確かめ、CD1 から順に焼いてください。"}));
    EXPECT_TRUE(logged(*app, QStringLiteral("出力先: ") + out));
    EXPECT_TRUE(logged(*app, cd_burn_guidance()));
    EXPECT_TRUE(QFileInfo(out + QStringLiteral("/CD1")).isDir());
    EXPECT_TRUE(app->open_output_button->isEnabled());
    app->open_output_button->click();
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(), QUrl::fromLocalFile(out));
    EXPECT_TRUE(leftover_temp_folders().isEmpty());

    // A second run asks about the first run's folder; "no" starts nothing and moves nothing.
    const QStringList before = log_lines(*app);
    {
        const MessageBoxAnswerer answerer({QMessageBox::No});
        app->run_button->click();
        ASSERT_EQ(answerer.titles(), QStringList{QStringLiteral("前回の結果があります")});
    }
    EXPECT_EQ(log_lines(*app), before);
    EXPECT_TRUE(QFileInfo(out + QStringLiteral("/CD1")).isDir());
    EXPECT_TRUE(app->settings_area->isVisible());
    // The window says that nothing was done.
    EXPECT_EQ(app->status_label->text(), QStringLiteral("実行しませんでした。ファイルやフォルダはそのままです。"));

    // Other choices: the finished run's status and its folder button no longer apply.
    app->add_files({tone("three.wav", 2)});
    EXPECT_TRUE(app->status_label->text().isEmpty());
    EXPECT_FALSE(app->open_output_button->isEnabled());
    // The next run's lines stand apart from the earlier ones.
    ASSERT_TRUE(QDir(out).removeRecursively());
    app->run_button->click();
    ASSERT_TRUE(wait_for_idle(*app));
    const QStringList lines = log_lines(*app);
    ASSERT_GT(lines.size(), before.size());
    EXPECT_EQ(lines.mid(0, before.size()), before);
    EXPECT_EQ(lines[before.size()], QStringLiteral("――――――――――――――――――――"));
}

// Where no file manager answers, the window says so and shows the folder's place, selectable and
// with a button that copies it (the box stays open after the copy).
TEST_F(WindowRunTest, OutputFolderThatCannotBeOpenedIsShownWithItsPlace) {
    gui::AppOptions options;
    options.open_folder = [](const QUrl&) { return false; };
    auto app = make_window(options);
    app->music_mode_radio->click();
    app->add_files({tone("one.wav", 3)});
    app->run_button->click();
    ASSERT_TRUE(wait_for_idle(*app));
    const QString out = QDir::toNativeSeparators(path(QStringLiteral("CD詰め込み結果")));
    QString text;
    bool selectable = false, stayed_open = false;
    QTimer poll;
    poll.setInterval(30);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        text = box->text();
        selectable = box->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("場所をコピー")) b->click();
        stayed_open = box->isVisible();
        box->button(QMessageBox::Close)->click();
    });
    poll.start();
    app->open_output_button->click();
    poll.stop();
    EXPECT_TRUE(text.startsWith(QStringLiteral("ファイルマネージャーで出力フォルダを開けませんでした。")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(out)) << text.toStdString();
    EXPECT_TRUE(selectable);
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), out);
}

TEST_F(WindowRunTest, OneByOneReadingRunWithAFailingFileIsPartial) {
    // A saved transcript stands in for recognition: markers at 0.3 s and 2 s of a 4 s recording.
    const QString transcript = path("talk.json");
    write_two_chapter_transcript(transcript);
    gui::AppOptions options;
    options.reading_defaults.transcript_path = transcript;
    auto app = make_window(options);
    const UrlCatcher catcher({QStringLiteral("file")});
    const QString first = tone("first.wav", 4), bad = broken("bad.wav"), third = tone("third.wav", 4);
    app->add_files({first, bad, third});
    app->chapter_template_entry->clear();  // empty: the default template
    app->run_button->click();
    expect_running(*app, true);

    // The speed setting may change during a run and says so at once; both check buttons follow.
    app->running_speed_check->click();
    EXPECT_TRUE(app->prioritize_speed_check->isChecked());
    EXPECT_TRUE(app->controller().prioritize_speed());
    EXPECT_TRUE(logged_starting(*app, QStringLiteral("処理速度を優先する: 入 — ")));

    ASSERT_TRUE(wait_for_idle(*app));
    expect_idle_after(
        *app, Outcome::partial, QStringLiteral("#b35c00"),
        QStringLiteral("一部のファイルでエラーが起きました(bad.wav)。下の「結果のまとめ」を確認してください。"));
    // The summary stays visible whatever the log shows: each file's outcome, the failure's cause and
    // advice; the list marks the failed file and the ones that need checking.
    const QStringList summary = summary_lines(*app);
    ASSERT_EQ(summary.size(), 11) << summary.join("\n").toStdString();
    EXPECT_EQ(summary[0], "first.wav: 完了(要確認 1件)");
    EXPECT_TRUE(summary[1].startsWith("  要確認: CD1 の音声は音楽CDの形式")) << summary[1].toStdString();
    EXPECT_EQ(summary[2], "  出力先: " + path("first"));
    EXPECT_EQ(summary[3], "  次に: 要確認の点を確かめてから、CDに焼いてください。");
    EXPECT_EQ(summary[4], "bad.wav: 失敗");
    EXPECT_TRUE(summary[5].startsWith("  原因: ")) << summary[5].toStdString();
    EXPECT_FALSE(summary[5].contains('\n'));
    EXPECT_EQ(summary[6], "  次に: 上の内容を確かめてから、もう一度実行するか、別のファイルでお試しください。");
    EXPECT_EQ(summary[7], "third.wav: 完了(要確認 1件)");
    EXPECT_EQ(app->files_listbox->item(0)->text(), "first.wav(完了(要確認 1件))");
    EXPECT_EQ(app->files_listbox->item(1)->text(), "bad.wav(失敗)");
    EXPECT_EQ(app->files_listbox->item(1)->foreground().color().name(), "#b3261e");
    EXPECT_TRUE(logged(*app, QStringLiteral("--- bad.wav ---")));
    EXPECT_TRUE(logged_starting(*app, QStringLiteral("[bad.wav] エラー: ")));
    EXPECT_TRUE(
        logged(*app, error_lines(QStringLiteral("x"), QStringLiteral("[bad.wav] "), ErrorKind::operation).last()));
    EXPECT_TRUE(logged(*app, QStringLiteral("[third.wav] 出力先: ") + path("third")));
    EXPECT_TRUE(logged(*app, cd_burn_guidance({}, QStringLiteral("[third.wav] "))));
    // The folder of the last file that succeeded.
    ASSERT_TRUE(app->open_output_button->isEnabled());
    app->open_output_button->click();
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(), QUrl::fromLocalFile(path("third")));
    // Toggling when idle changes the flag and logs nothing.
    const qsizetype lines = log_lines(*app).size();
    app->prioritize_speed_check->click();
    EXPECT_FALSE(app->controller().prioritize_speed());
    EXPECT_EQ(log_lines(*app).size(), lines);
    EXPECT_TRUE(leftover_temp_folders().isEmpty());
    // Changing the choices forgets the finished run: no summary, no marks.
    app->music_mode_radio->click();
    EXPECT_FALSE(app->result_summary->isVisible());
    EXPECT_EQ(app->files_listbox->item(1)->text(), "bad.wav");
}

// A template that finds nothing: done, yet not green; the summary names the template and what to do.
TEST_F(WindowRunTest, ARunWhoseTemplateFindsNothingEndsWithAVisibleWarning) {
    const QString transcript = path("talk.json");
    write_file(transcript, R"({"duration": 4.0, "segments": [
        {"start": 0.3, "end": 1.5, "text": "第1章 はじめに",
         "words": [{"start": 0.3, "end": 0.8, "text": "第1章"}, {"start": 0.8, "end": 1.5, "text": "はじめに"}]}]})");
    gui::AppOptions options;
    options.reading_defaults.transcript_path = transcript;
    auto app = make_window(options);
    app->add_files({tone("story.wav", 4, 44100, 2)});
    app->chapter_template_entry->setText(QStringLiteral("第N話"));
    app->run_button->click();
    ASSERT_TRUE(wait_for_idle(*app));
    expect_idle_after(*app, Outcome::success, QStringLiteral("#b35c00"),
                      QStringLiteral("完了しました。要確認の点があります。下の「結果のまとめ」を確認してください。"));
    EXPECT_EQ(
        summary_lines(*app),
        (QStringList{
            "story.wav: 完了(要確認 1件)",
            "  要確認: 合言葉が検出されませんでした。全体を1ファイルとして保存しました。"
            "「章の合言葉」欄(コマンドラインでは --template)の設定が実際の発言と違う可能性があります。"
            "設定をご確認のうえ、もう一度お試しください。",
            "  出力先: " + path("story"),
            "  次に: 合言葉「第N話」が録音での章の言い方と合っているか確かめ、直してからもう一度実行してください。"}));
    EXPECT_EQ(app->files_listbox->item(0)->text(), "story.wav(完了(要確認 1件))");
}

// The talking book and the disc sheets, chosen in step ②, reach the run: the book is made and the
// log names it with its size; the sheet of a CD folder not in the audio CD's form is left out, and
// the log says why.
TEST_F(WindowRunTest, TheTalkingBookAndTheSheetsAreChosenInTheWindow) {
    const QString transcript = path("talk.json");
    write_file(transcript, R"({"duration": 4.0, "segments": [
        {"start": 0.3, "end": 1.5, "text": "第1章", "words": [{"start": 0.3, "end": 1.5, "text": "第1章"}]},
        {"start": 2.0, "end": 3.5, "text": "第2章", "words": [{"start": 2.0, "end": 3.5, "text": "第2章"}]}]})");
    gui::AppOptions options;
    options.reading_defaults.transcript_path = transcript;
    auto app = make_window(options);
    app->add_files({tone("talk.wav", 4)});
    app->daisy_check->setChecked(true);
    app->cue_check->setChecked(true);
    app->run_button->click();
    expect_running(*app, true);
    EXPECT_FALSE(app->daisy_check->isEnabled());
    EXPECT_FALSE(app->cue_check->isEnabled());
    ASSERT_TRUE(wait_for_idle(*app));
    // The tone is not in the audio-CD format: done, with the sheet that could not be written to check.
    expect_idle_after(*app, Outcome::success, gui::STATUS_COLOUR_WARNING,
                      QStringLiteral("完了しました。要確認の点があります。下の「結果のまとめ」を確認してください。"));
    EXPECT_TRUE(QFileInfo::exists(path("talk/DAISY版/ncc.html")));
    EXPECT_TRUE(logged_starting(
        *app, QStringLiteral("[talk.wav] DAISY版の出力先: ") + path("talk/DAISY版") + QStringLiteral("(約0.")));
    EXPECT_TRUE(logged_starting(*app, QStringLiteral("[talk.wav] 警告: CD1 のCUEシートは作りませんでした: ")));
    EXPECT_FALSE(QFileInfo::exists(path("talk/CD1.cue")));
    EXPECT_TRUE(app->daisy_check->isEnabled());
}

TEST_F(WindowRunTest, ARealReadingRunFillsTheBarWhileRecognising) {
    // The real voice and the real Whisper base model, from this test's own model cache.
    QDir().mkpath(path("cache/hakowake/models"));
    ASSERT_TRUE(QFile::link(QStringLiteral(HAKOWAKE_SOURCE_DIR "/.models/whisper-base"),
                            path("cache/hakowake/models/whisper-base")));
    const QByteArray saved_cache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path("cache")));
    speak_japanese(
        QStringLiteral(
            "第1章。むかしむかし、ある村に、おじいさんがいました。第2章。おばあさんは川へ洗濯に行きました。"),
        path("tale.wav"));
    gui::AppOptions options;
    options.reading_defaults.model_size = QStringLiteral("base");
    auto app = make_window(options);
    app->add_files({path("tale.wav")});
    app->run_button->click();
    expect_running(*app, true);
    // Batches of lines are shown together, so the bar's states are caught as they are set.
    QList<int> percentages;
    QObject::connect(app->progress_bar, &QProgressBar::valueChanged, app.get(), [&](int value) {
        if (app->progress_bar->maximum() == 100) percentages << value;
    });
    const bool finished =
        wait_until([&] { return !app->controller().running() && app->settings_area->isVisible(); }, 240000);
    if (saved_cache.isNull())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", saved_cache);
    ASSERT_TRUE(finished);
    // Open JTalk speaks at 48 kHz in mono, not the audio-CD format: done, with that to check.
    expect_idle_after(*app, Outcome::success, QStringLiteral("#b35c00"),
                      QStringLiteral("完了しました。要確認の点があります。下の「結果のまとめ」を確認してください。"));
    // The bar moves with each piece of the work (the voice filter's pass, the encoding, the
    // decoding, the word times), up to the end; the log holds no line per percentage.
    ASSERT_GE(percentages.size(), 4) << log_lines(*app).join("\n").toStdString();
    EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
    EXPECT_EQ(percentages.last(), 100);
    EXPECT_TRUE(logged_starting(*app, QStringLiteral("[tale.wav] [経過 ")));
    const QStringList lines = log_lines(*app);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [&](const QString& l) { return l.contains(QStringLiteral("音声を聞き取り中... ")); }));
    // After recognition the bar moves back and forth again, and it is hidden at the end.
    EXPECT_EQ(app->progress_bar->maximum(), 0);
    EXPECT_TRUE(logged_starting(*app, QStringLiteral("[tale.wav] [経過 ")));
    EXPECT_TRUE(logged(*app, QStringLiteral("[tale.wav] 出力先: ") + path("tale")));
    EXPECT_TRUE(QFileInfo(path("tale/CD1")).isDir());
    EXPECT_TRUE(leftover_temp_folders().isEmpty());
}

TEST_F(WindowRunTest, CancelStopsTheRunAndLeavesNothingHalfWritten) {
    auto app = make_window();
    app->music_mode_radio->click();
    app->add_files({tone("long.wav", 1200), tone("next.wav", 1200)});
    app->run_button->click();
    expect_running(*app, false);
    // The hidden list ignores Delete during a run.
    app->files_listbox->setCurrentRow(0);
    QTest::keyClick(app->files_listbox, Qt::Key_Delete);
    EXPECT_EQ(app->selected_files().size(), 2);
    app->cancel_button->click();
    // Cancel requested: both buttons off, the run button already says 再実行.
    EXPECT_FALSE(app->cancel_button->isEnabled());
    EXPECT_FALSE(app->run_button->isEnabled());
    EXPECT_EQ(app->run_button->text(), QStringLiteral("再実行"));
    // Pressing again does nothing more.
    app->on_cancel();
    ASSERT_TRUE(wait_for_idle(*app));
    expect_idle_after(*app, Outcome::cancelled, QStringLiteral("#b35c00"));
    const QStringList lines = log_lines(*app);
    const auto requested =
        lines.indexOf(QStringLiteral("中断を要求しました。数秒で止まることが多いですが、「音声を聞き取り中」の段階では"
                                     "区切りの良いところまで数十秒かかる"
                                     "場合があります。"));
    ASSERT_GE(requested, 0);
    EXPECT_EQ(lines.count(lines[requested]), 1);
    EXPECT_GT(lines.indexOf(QStringLiteral("中断しました。")), requested);
    EXPECT_FALSE(app->open_output_button->isEnabled());
    EXPECT_TRUE(leftover_temp_folders().isEmpty());
    EXPECT_TRUE(half_written(temp_.path()).isEmpty());
}

TEST_F(WindowRunTest, AFailedMusicRunEndsInErrorWithItsAdvice) {
    auto app = make_window();
    app->music_mode_radio->click();
    app->add_files({broken("song.mp3")});
    app->run_button->click();
    ASSERT_TRUE(wait_for_idle(*app));
    expect_idle_after(*app, Outcome::error, QStringLiteral("#b3261e"));
    EXPECT_TRUE(logged_starting(*app, QStringLiteral("エラー: ")));
    // An unreadable track: the advice for a file that could not be processed.
    EXPECT_TRUE(logged(*app, error_lines(QStringLiteral("x"), {}, ErrorKind::operation).last()));
    EXPECT_FALSE(app->open_output_button->isEnabled());
}

TEST_F(WindowRunTest, AFileThatVanishedIsTakenOffTheListAndNothingStarts) {
    auto app = make_window();
    const QString kept = tone("kept.wav", 1), gone = tone("gone.wav", 1);
    app->add_files({kept, gone});
    QFile::remove(gone);
    {
        const MessageBoxAnswerer answerer({QMessageBox::Ok});
        app->run_button->click();
        ASSERT_EQ(answerer.titles(), QStringList{QStringLiteral("ファイルが見つかりません")});
        EXPECT_TRUE(answerer.texts().front().contains(gone));
    }
    EXPECT_EQ(app->selected_files(), QStringList{kept});
    EXPECT_FALSE(app->controller().running());
    EXPECT_FALSE(app->bottom->isVisible());
    EXPECT_TRUE(app->run_button->isEnabled());
}

TEST_F(WindowRunTest, ARunStartedTwiceQuicklyRunsOnce) {
    auto app = make_window();
    app->music_mode_radio->click();
    app->add_files({tone("a.wav", 5, 44100, 2)});
    app->run_button->click();
    app->on_run();
    QTest::mouseDClick(app->run_button, Qt::LeftButton);
    app->on_run();
    ASSERT_TRUE(wait_for_idle(*app));
    EXPECT_EQ(log_lines(*app).count(QStringLiteral("処理を開始します。")), 1);
    EXPECT_EQ(log_lines(*app).count(QStringLiteral("--- 音楽モード: 1件 ---")), 1);
    expect_idle_after(*app, Outcome::success, QStringLiteral("#1e7b34"));
}

}  // namespace
}  // namespace hakowake::test
