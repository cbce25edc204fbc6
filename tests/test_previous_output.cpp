// Clearing earlier results before a run: the refusals, the single question, the moves to the
// freedesktop trash one by one, and the failures, all on real folders, links and files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "core/errors.h"
#include "core/housekeeping/previous_output.h"
#include "core/housekeeping/previous_output_internal.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::read_file;
using hakowake::test::TempDirTest;
using hakowake::test::write_file;

namespace {

// These texts are written out here rather than taken from the program, because the tests compare
// whole messages and should fail when the wording changes.
const QString NOT_A_FOLDER = QStringLiteral("フォルダではないか、別の場所へのリンクです");
const QString NO_MARKER = QStringLiteral("このアプリが作ったフォルダか確認できません");
const QString NO_INPUTS = QStringLiteral("元のファイルが分かりません");
const QString NOT_BESIDE = QStringLiteral("元のファイルと同じ場所のサブフォルダではありません");
const QString HOLDS_INPUT = QStringLiteral("処理するファイルがこのフォルダの中にあります");
const QString IN_USE =
    QStringLiteral("別の処理がこのフォルダに書き込んでいます。その処理が終わってから、もう一度実行してください");
const QString NO_BIN =
    QStringLiteral("ごみ箱の無い場所(USBメモリ・ネットワーク上のフォルダ等)のため、ごみ箱へ移せません");

// QFileInfo::exists() follows links and is false for a dangling one, so the link itself is asked
// about too. Only then does a false result mean that the path is free.
bool exists_at_all(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

class PreviousOutputTest : public TempDirTest {
protected:
    void SetUp() override {
        // The trash of this test, never the user's; deliberately not created beforehand.
        qputenv("XDG_DATA_HOME", path(QStringLiteral("xdg")).toUtf8());
    }

    // The freedesktop trash of the home file system lies in the folder Trash below XDG_DATA_HOME,
    // which SetUp points into the temporary directory.
    QString trash_dir() const { return path(QStringLiteral("xdg/Trash")); }

    // An earlier result: the run's own folder with its marker and some files in it.
    void make_marked_result(const QString& folder) {
        // Released at once, so that the folder looks like one left by a finished run and not like
        // one in use. The marker has to be made before the files, because create_output_dir does
        // not mark a folder that already has other contents.
        create_output_dir(folder).release();
        write_file(folder + QStringLiteral("/CD1/01.wav"), "chapter one");
        write_file(folder + QStringLiteral("/02.wav"), "chapter two");
    }

    // Where the trash holds the item that came from `original`, or empty.
    QString trashed_copy_of(const QString& original) const {
        // Each trashed item has a file info/NAME.trashinfo whose Path= line holds the original
        // place, and its contents lie in files/NAME. The search goes by that line, because NAME
        // may differ from the folder's own name when the trash already holds one like it.
        const QDir info_dir(trash_dir() + QStringLiteral("/info"));
        for (const QString& name : info_dir.entryList(QDir::Files)) {
            const QString text = QString::fromUtf8(read_file(info_dir.filePath(name)));
            for (const QString& line : text.split(QLatin1Char('\n'))) {
                // The path is stored percent-encoded, so 講 stands there as %E8%AC%9B and must be
                // decoded before comparing. mid(5) skips "Path=".
                if (line.startsWith(QStringLiteral("Path=")) &&
                    QUrl::fromPercentEncoding(line.mid(5).toUtf8()) == original) {
                    return trash_dir() + QStringLiteral("/files/") + name.chopped(QStringLiteral(".trashinfo").size());
                }
            }
        }
        return {};
    }

    // Returns the message of the refusal, or an empty string if nothing was refused, which then
    // fails the caller's comparison. Being asked at all is a failure in itself: refusals must come
    // before the question.
    QString refusal_of(const std::vector<OutputTarget>& targets) {
        try {
            prepare_output_dirs(targets, [](const QStringList&) {
                ADD_FAILURE() << "asked although a folder was refused";
                return true;
            });
        } catch (const PreviousOutputError& e) {
            return e.message();
        }
        return {};
    }
};

// The full message for a single refused folder. With several, the folder and reason lines repeat
// between the same opening and closing text, which the test on listing order spells out.
QString refusal_text(const QString& folder, const QString& reason) {
    return QStringLiteral(
               "前回の結果と同じ名前のフォルダがありますが、自動では片づけられないため、処理を始めませんでした。\n\n") +
           folder + QStringLiteral("\n  (") + reason +
           QStringLiteral(
               ")\n\n中身を確かめ、不要ならご自身でごみ箱へ移すか別の場所へ移してから、もう一度実行してください。");
}

TEST_F(PreviousOutputTest, NormalisedFormsTable) {
    // Relative paths are resolved against the current directory, so the expected value has to be
    // built while the test runs.
    const QString cwd = QDir::currentPath();
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("/a/./b/../c/"), QStringLiteral("/a/c")},
        {QStringLiteral("/a//b///"), QStringLiteral("/a/b")},
        {QStringLiteral("/"), QStringLiteral("/")},
        {QStringLiteral("x/y/.."), cwd + QStringLiteral("/x")},
        // Names differing in case are different folders here.
        {QStringLiteral("/Books/Talk"), QStringLiteral("/Books/Talk")},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(detail::norm(in), out) << in.toStdString();
}

// The folder itself does not count as inside. A bare prefix comparison would accept /c/out2/x for
// /c/out, so the match must end at a separator, and dots are resolved first: /c/out/../x is /c/x.
// The root already ends in a separator and must still contain everything.
TEST_F(PreviousOutputTest, IsInsideTable) {
    struct Case {
        const char* child;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/c/out/x", "/c/out", true},   {"/c/out/x/y.mp3", "/c/out/", true},
        {"/c/out", "/c/out", false},    {"/c/out2/x", "/c/out", false},
        {"/c/outx", "/c/out", false},   {"/c/out/../x", "/c/out", false},
        {"/c/out/./x", "/c/out", true}, {"/anything", "/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::is_inside(QString::fromUtf8(c.child), QString::fromUtf8(c.folder)), c.inside)
            << c.child << " in " << c.folder;
}

TEST_F(PreviousOutputTest, IsInsideSeesThroughLinks) {
    // The input is written through a link that leads into the folder: only the resolved form shows it.
    QDir().mkpath(path(QStringLiteral("books/talk/sub")));
    write_file(path(QStringLiteral("books/talk/sub/part2.mp3")), "x");
    // QFile::link takes the target first and the name of the link second, so "elsewhere" leads to
    // books/talk/sub.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("books/talk/sub")), path(QStringLiteral("elsewhere"))));
    EXPECT_TRUE(detail::is_inside(path(QStringLiteral("elsewhere/part2.mp3")), path(QStringLiteral("books/talk"))));
    // The counterpart: resolving the link must not put the file inside a folder it does not lead
    // to.
    EXPECT_FALSE(detail::is_inside(path(QStringLiteral("elsewhere/part2.mp3")), path(QStringLiteral("books/other"))));
}

TEST_F(PreviousOutputTest, LinkTestDoesNotFollow) {
    QDir().mkpath(path(QStringLiteral("real")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("link"))));
    // The target never exists. A dangling link must still be recognised, while a path with nothing
    // at it is no link.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("missing")), path(QStringLiteral("dangling"))));
    EXPECT_FALSE(detail::is_link_or_junction(path(QStringLiteral("real"))));
    EXPECT_TRUE(detail::is_link_or_junction(path(QStringLiteral("link"))));
    EXPECT_TRUE(detail::is_link_or_junction(path(QStringLiteral("dangling"))));
    EXPECT_FALSE(detail::is_link_or_junction(path(QStringLiteral("nothing"))));
}

TEST_F(PreviousOutputTest, NothingThereStartsWithoutAsking) {
    int asked = 0;
    // Neither the folder nor talk.mp4 exists; targets are judged by their paths, and the input
    // need not be there. The callback counts its call and answers yes through the comma operator.
    const bool go = prepare_output_dirs({{path(QStringLiteral("talk")), {path(QStringLiteral("talk.mp4"))}}},
                                        [&](const QStringList&) { return ++asked, true; });
    EXPECT_TRUE(go);
    EXPECT_EQ(asked, 0);
}

// An empty folder needs no marker, as there is nothing in it to lose. A folder holding only the
// marker counts as empty too, and the last check shows that reusing it leaves the marker in place.
TEST_F(PreviousOutputTest, EmptyOrMarkerOnlyFolderIsReusedWithoutAsking) {
    QDir().mkpath(path(QStringLiteral("empty")));
    create_output_dir(path(QStringLiteral("marked"))).release();
    ASSERT_TRUE(is_marked(path(QStringLiteral("marked"))));
    int asked = 0;
    const bool go = prepare_output_dirs({{path(QStringLiteral("empty")), {path(QStringLiteral("empty.mp4"))}},
                                         {path(QStringLiteral("marked")), {path(QStringLiteral("marked.mp4"))}}},
                                        [&](const QStringList&) { return ++asked, true; });
    EXPECT_TRUE(go);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("marked/.Hakowakeの出力フォルダ"))).isFile());
}

TEST_F(PreviousOutputTest, AnswerNoMovesNothing) {
    const QString talk = path(QStringLiteral("talk"));
    make_marked_result(talk);
    QStringList asked_for;
    int calls = 0;
    const bool go = prepare_output_dirs({{talk, {path(QStringLiteral("talk.mp4"))}}}, [&](const QStringList& folders) {
        ++calls;
        asked_for = folders;
        return false;
    });
    // A no is an ordinary result, returned as false; only refusals and failures are thrown.
    EXPECT_FALSE(go);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asked_for, QStringList{talk});
    EXPECT_EQ(read_file(talk + QStringLiteral("/CD1/01.wav")), "chapter one");
    // The question must come before the first move, so after a no the trash has no copy either.
    EXPECT_FALSE(QFileInfo::exists(trash_dir() + QStringLiteral("/files/talk")));
}

TEST_F(PreviousOutputTest, AnswerYesMovesTheFolderToTheTrashWhereItCanBeRestored) {
    const QString talk = path(QStringLiteral("講義"));
    make_marked_result(talk);
    int calls = 0;
    const bool go = prepare_output_dirs({{talk, {path(QStringLiteral("講義.mp4"))}}},
                                        [&](const QStringList&) { return ++calls, true; });
    EXPECT_TRUE(go);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(exists_at_all(talk));

    // Found through the trash's own record of the original path, which is what a file manager uses
    // to offer a restore. The Japanese name also tests the encoding of that record.
    const QString trashed = trashed_copy_of(talk);
    ASSERT_FALSE(trashed.isEmpty()) << "no trash entry names the folder";
    EXPECT_TRUE(QFileInfo(trashed + QStringLiteral("/.Hakowakeの出力フォルダ")).isFile());
    // Restoring is moving it back; everything is still there.
    ASSERT_TRUE(QDir().rename(trashed, talk));
    EXPECT_EQ(read_file(talk + QStringLiteral("/CD1/01.wav")), "chapter one");
    EXPECT_EQ(read_file(talk + QStringLiteral("/02.wav")), "chapter two");
    EXPECT_TRUE(is_marked(talk));
}

// Each case works in a directory of its own, a to i, so that nothing one leaves behind affects the
// next. Apart from the property under test the folders meet the other rules as far as possible,
// because only the first reason found is reported.
TEST_F(PreviousOutputTest, EveryRefusalReason) {
    struct Case {
        const char* name;
        std::function<OutputTarget()> make;
        QString reason;
    };
    platform::FolderLock held;  // another run's lock, as a run holds it
    const std::vector<Case> cases = {
        {"a folder another run writes",
         [&] {
             make_marked_result(path(QStringLiteral("i/talk")));
             // Taken after the result has been made, since creating it uses the folder as well.
             // The lock is stored outside the lambda because it has to last until the target is
             // judged.
             held = try_lock_folder(path(QStringLiteral("i/talk")));
             EXPECT_TRUE(held.held());
             return OutputTarget{path(QStringLiteral("i/talk")), {path(QStringLiteral("i/talk.mp4"))}};
         },
         IN_USE},
        {"unmarked folder with results",
         [&] {
             write_file(path(QStringLiteral("a/mine/notes.txt")), "user's own");
             return OutputTarget{path(QStringLiteral("a/mine")), {path(QStringLiteral("a/mine.mp4"))}};
         },
         NO_MARKER},
        {"regular file at the output path",
         [&] {
             write_file(path(QStringLiteral("b/talk")), "a file");
             return OutputTarget{path(QStringLiteral("b/talk")), {path(QStringLiteral("b/talk.mp4"))}};
         },
         NOT_A_FOLDER},
        {"dangling link at the output path",
         [&] {
             // No file is written in this case, so the parent directory has to be made explicitly
             // before the link.
             QDir().mkpath(path(QStringLiteral("c")));
             QFile::link(path(QStringLiteral("c/gone")), path(QStringLiteral("c/talk")));
             return OutputTarget{path(QStringLiteral("c/talk")), {path(QStringLiteral("c/talk.mp4"))}};
         },
         NOT_A_FOLDER},
        {"link to a marked folder",
         [&] {
             make_marked_result(path(QStringLiteral("d/real")));
             // The marker can be seen through the link, so the link test has to come first;
             // otherwise the folder behind it would pass as an earlier result.
             QFile::link(path(QStringLiteral("d/real")), path(QStringLiteral("d/talk")));
             return OutputTarget{path(QStringLiteral("d/talk")), {path(QStringLiteral("d/talk.mp4"))}};
         },
         NOT_A_FOLDER},
        {"no inputs",
         [&] {
             make_marked_result(path(QStringLiteral("e/talk")));
             return OutputTarget{path(QStringLiteral("e/talk")), {}};
         },
         NO_INPUTS},
        {"not an immediate child of the input's folder",
         [&] {
             make_marked_result(path(QStringLiteral("f/deeper/talk")));
             // The output's parent is f/deeper while the input lies in f. A result belongs
             // directly beside its input.
             return OutputTarget{path(QStringLiteral("f/deeper/talk")), {path(QStringLiteral("f/talk.mp4"))}};
         },
         NOT_BESIDE},
        {"the input's folder itself",
         [&] {
             make_marked_result(path(QStringLiteral("g")));
             // Here the input also lies inside the output folder, yet the expected reason is the
             // place. That fixes the order: the place is tested before the inputs inside.
             return OutputTarget{path(QStringLiteral("g")), {path(QStringLiteral("g/talk.mp4"))}};
         },
         NOT_BESIDE},
        {"an input inside the folder",
         [&] {
             make_marked_result(path(QStringLiteral("h/talk")));
             // talk.mp4 lies beside the folder and satisfies the rule on the place, which leaves
             // the second input as the only ground for refusal.
             return OutputTarget{path(QStringLiteral("h/talk")),
                                 {path(QStringLiteral("h/talk.mp4")), path(QStringLiteral("h/talk/part2.mp3"))}};
         },
         HOLDS_INPUT},
    };
    for (const Case& c : cases) {
        const OutputTarget target = c.make();
        // QDir lists dangling links only with the System filter, and one of the cases consists of
        // such a link. The listing before and after shows that a refusal moves or creates nothing
        // next to the folder.
        const QStringList before = QDir(QFileInfo(target.output_dir).path()).entryList(QDir::AllEntries | QDir::System);
        EXPECT_EQ(refusal_of({target}), refusal_text(target.output_dir, c.reason)) << c.name;
        EXPECT_EQ(QDir(QFileInfo(target.output_dir).path()).entryList(QDir::AllEntries | QDir::System), before)
            << c.name;
    }
    // No files folder in the trash after all the cases means that none of them reached a transfer.
    EXPECT_FALSE(QFileInfo::exists(trash_dir() + QStringLiteral("/files")));
}

// A run that starts between the question and the move keeps its folder.
TEST_F(PreviousOutputTest, FolderLockedAfterTheQuestionIsNotMoved) {
    const QString talk = path(QStringLiteral("talk"));
    make_marked_result(talk);
    platform::FolderLock held;
    int moves = 0;
    try {
        prepare_output_dirs(
            {{talk, {path(QStringLiteral("talk.mp4"))}}},
            [&](const QStringList&) {
                // The lock is taken inside the question, after the folder has passed the first
                // examination. Only a second look right before the move can notice it.
                held = try_lock_folder(talk);
                return held.held();
            },
            [&](const QString&) { ++moves; });
        ADD_FAILURE() << "not refused";
    } catch (const PreviousOutputError& e) {
        // At this stage the refusal takes the form of a failed move, not of the opening refusal.
        // The empty list says that no folder had gone to the trash before.
        EXPECT_EQ(e.message(), detail::trash_failure_message(talk, IN_USE, {}));
    }
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(read_file(talk + QStringLiteral("/CD1/01.wav")), "chapter one");
    // With the lock gone the same call must succeed, which shows that the lock alone was in the
    // way.
    held.release();
    // This function really moves the folder. One that only counted would be reported as a failure,
    // because the folder would still be there afterwards.
    const auto move_away = [&](const QString& folder) {
        ++moves;
        QDir().rename(folder, path(QStringLiteral("moved")));
    };
    EXPECT_TRUE(prepare_output_dirs(
        {{talk, {path(QStringLiteral("talk.mp4"))}}}, [](const QStringList&) { return true; }, move_away));
    EXPECT_EQ(moves, 1);
}

TEST_F(PreviousOutputTest, MissingMarkerIsTestedBeforeTheInputInside) {
    // Two single-file inputs: talk.mp4 and talk/part2.mp3; talk is the first one's folder.
    write_file(path(QStringLiteral("talk/part2.mp3")), "x");
    // Without the marker and with other contents, the folder breaks two rules at once: it is
    // unmarked, and it holds the input part2.mp3.
    write_file(path(QStringLiteral("talk/notes.txt")), "y");
    const std::vector<OutputTarget> targets = {
        {path(QStringLiteral("talk")), {path(QStringLiteral("talk.mp4"))}},
        {path(QStringLiteral("talk/part2")), {path(QStringLiteral("talk/part2.mp3"))}},
    };
    EXPECT_EQ(refusal_of(targets), refusal_text(path(QStringLiteral("talk")), NO_MARKER));
    QFile::remove(path(QStringLiteral("talk/notes.txt")));
    // An empty file with the marker's name is enough for the marker test, so the next rule, the
    // input inside, now gives the reason. The second target does not exist yet and adds nothing to
    // the message.
    QFile marker(path(QStringLiteral("talk/.Hakowakeの出力フォルダ")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    EXPECT_EQ(refusal_of(targets), refusal_text(path(QStringLiteral("talk")), HOLDS_INPUT));
}

TEST_F(PreviousOutputTest, MarkedFolderOnARamDiskIsRefused) {
    // /dev/shm is usually a file system in memory, separate from the one that holds the trash.
    // Systems without it skip the test.
    if (!QFileInfo(QStringLiteral("/dev/shm")).isDir()) GTEST_SKIP() << "no /dev/shm here";
    QTemporaryDir shm(QStringLiteral("/dev/shm/hakowake_test_XXXXXX"));
    ASSERT_TRUE(shm.isValid());
    const QString talk = shm.filePath(QStringLiteral("talk"));
    make_marked_result(talk);
    // The folder is marked and lies beside its input, so only the missing trash can be the reason.
    // It is found before the question, so the user is not asked about a move that cannot be made.
    EXPECT_EQ(refusal_of({{talk, {shm.filePath(QStringLiteral("talk.mp4"))}}}), refusal_text(talk, NO_BIN));
    EXPECT_TRUE(QFileInfo(talk + QStringLiteral("/02.wav")).isFile());
}

TEST_F(PreviousOutputTest, OneRefusedFolderStopsEverythingAndAsksNothing) {
    // The acceptable folder comes first on purpose. If targets were examined and moved one at a
    // time, it would be gone before the bad one was noticed.
    make_marked_result(path(QStringLiteral("good")));
    write_file(path(QStringLiteral("bad/user.txt")), "mine");
    const QString message = refusal_of({{path(QStringLiteral("good")), {path(QStringLiteral("good.mp4"))}},
                                        {path(QStringLiteral("bad")), {path(QStringLiteral("bad.mp4"))}}});
    EXPECT_EQ(message, refusal_text(path(QStringLiteral("bad")), NO_MARKER));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("good/02.wav"))).isFile());
}

// The order is that of the targets, and each entry gives its own reason. A single line break
// separates two entries; the blank line comes only after the last.
TEST_F(PreviousOutputTest, SeveralRefusedFoldersAreListedInOrder) {
    write_file(path(QStringLiteral("one/x")), "x");
    write_file(path(QStringLiteral("two")), "file");
    const QString message = refusal_of({{path(QStringLiteral("one")), {path(QStringLiteral("one.mp4"))}},
                                        {path(QStringLiteral("two")), {path(QStringLiteral("two.mp4"))}}});
    EXPECT_EQ(
        message,
        QStringLiteral(
            "前回の結果と同じ名前のフォルダがありますが、自動では片づけられないため、処理を始めませんでした。\n\n") +
            path(QStringLiteral("one")) + QStringLiteral("\n  (") + NO_MARKER + QStringLiteral(")\n") +
            path(QStringLiteral("two")) + QStringLiteral("\n  (") + NOT_A_FOLDER +
            QStringLiteral(
                ")\n\n中身を確かめ、不要ならご自身でごみ箱へ移すか別の場所へ移してから、もう一度実行してください。"));
}

TEST_F(PreviousOutputTest, TargetsOfOneFolderAreMergedAndAskedOnce) {
    const QString talk = path(QStringLiteral("talk"));
    make_marked_result(talk);
    // "./talk/" and "talk" become the same path once normalised, so the two targets form one entry
    // with both inputs, and the user sees the folder once, in its normalised form.
    const std::vector<OutputTarget> targets = {{talk, {path(QStringLiteral("talk.mp4"))}},
                                               {path(QStringLiteral("./talk/")), {path(QStringLiteral("talk.wav"))}}};
    QStringList asked_for;
    EXPECT_FALSE(prepare_output_dirs(targets, [&](const QStringList& folders) {
        asked_for = folders;
        return false;
    }));
    EXPECT_EQ(asked_for, QStringList{talk});
    EXPECT_EQ(targets[0].inputs.size(), 1);  // the caller's targets stay as they were
}

TEST_F(PreviousOutputTest, MergedInputsCountForTheInsideRule) {
    const QString talk = path(QStringLiteral("talk"));
    make_marked_result(talk);
    write_file(talk + QStringLiteral("/more.mp3"), "x");
    // Taken alone, the second target would fail for its place, as more.mp3 lies in talk itself and
    // talk is not a subfolder of talk. Judged together, talk.mp4 satisfies the place and more.mp3
    // breaks the inside rule.
    EXPECT_EQ(refusal_of({{talk, {path(QStringLiteral("talk.mp4"))}}, {talk, {talk + QStringLiteral("/more.mp3")}}}),
              refusal_text(talk, HOLDS_INPUT));
}

TEST_F(PreviousOutputTest, FoldersDifferingInCaseAreTwoFoldersHere) {
    // Relies on a file system that tells upper and lower case apart; on another one both calls
    // would fill the same folder.
    make_marked_result(path(QStringLiteral("talk")));
    make_marked_result(path(QStringLiteral("Talk")));
    QStringList asked_for;
    prepare_output_dirs({{path(QStringLiteral("talk")), {path(QStringLiteral("talk.mp4"))}},
                         {path(QStringLiteral("Talk")), {path(QStringLiteral("Talk.wav"))}}},
                        [&](const QStringList& folders) {
                            asked_for = folders;
                            return false;
                        });
    EXPECT_EQ(asked_for, (QStringList{path(QStringLiteral("talk")), path(QStringLiteral("Talk"))}));
}

TEST_F(PreviousOutputTest, SecondTransferFailsAfterTheFirstWentToTheTrash) {
    const QString first = path(QStringLiteral("one"));
    const QString second = path(QStringLiteral("two"));
    make_marked_result(first);
    make_marked_result(second);
    int transfers = 0;
    // The real transfer both times; before the second the trash is made unusable (a file where its
    // folder belongs), so the second really fails.
    const TrashFunction trash = [&](const QString& folder) {
        if (++transfers == 2) {
            // The first folder is already in this trash, so the trash is renamed rather than
            // deleted, which lets the check at the end find it. A regular file then takes its
            // place, and no trash folder can be created there.
            ASSERT_TRUE(QDir().rename(trash_dir(), trash_dir() + QStringLiteral(".saved")));
            write_file(trash_dir(), "not a folder");
        }
        send_to_recycle_bin(folder);
    };
    QString message;
    try {
        prepare_output_dirs(
            {{first, {path(QStringLiteral("one.mp4"))}}, {second, {path(QStringLiteral("two.mp4"))}}},
            [](const QStringList&) { return true; }, trash);
        FAIL() << "no error";
    } catch (const PreviousOutputError& e) {
        message = e.message();
    }
    EXPECT_EQ(transfers, 2);
    const QStringList lines = message.split(QLatin1Char('\n'));
    // The message has a fixed layout: the headline, the failed folder with its reason, and at the
    // end the folders already moved. The count is fatal because single lines are read by index
    // below.
    ASSERT_EQ(lines.size(), 9) << message.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("前回の結果フォルダをごみ箱へ移せなかったため、処理を始めませんでした。"));
    EXPECT_EQ(lines[2], second);
    // Only the beginning is compared, because the error code comes from the real failure and may
    // differ between systems.
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("  (ごみ箱へ移せませんでした(エラーコード 0x")))
        << lines[3].toStdString();
    EXPECT_EQ(lines[7], QStringLiteral("次のフォルダは既にごみ箱へ移しました(ごみ箱から元に戻せます):"));
    EXPECT_EQ(lines[8], first);
    EXPECT_FALSE(exists_at_all(first));
    EXPECT_TRUE(QFileInfo(trash_dir() + QStringLiteral(".saved/files/one/02.wav")).isFile());
    // The folder whose transfer failed must still be complete in its old place.
    EXPECT_EQ(read_file(second + QStringLiteral("/02.wav")), "chapter two");
}

// Whatever goes wrong in the transfer, an exception or a silent failure, must end as a
// PreviousOutputError with the folder and a reason. A transfer that returns normally is not
// believed: the path is looked at again.
TEST_F(PreviousOutputTest, TransferFailuresBecomeTheFailureMessage) {
    struct Case {
        const char* name;
        TrashFunction trash;
        QString detail;
    };
    const std::vector<Case> cases = {
        {"reports success but the folder stays", [](const QString&) {}, QStringLiteral("フォルダが残っています")},
        {"recycle bin unavailable",
         [](const QString&) {
             throw RecycleBinUnavailable(QStringLiteral("この環境ではごみ箱へ移す機能を使えません"));
         },
         QStringLiteral("この環境ではごみ箱へ移す機能を使えません")},
        {"operating-system error", [](const QString&) { throw OsError(QStringLiteral("書き込めません"), 13); },
         QStringLiteral("書き込めません")},
        {"moved away but a dangling link is left",
         [&](const QString& folder) {
             // Moves the folder away for real and leaves a dangling link in its place. A plain
             // existence test would follow the link and find nothing, so the check afterwards has
             // to see the link itself.
             QDir().rename(folder, folder + QStringLiteral(".gone"));
             QFile::link(folder + QStringLiteral(".nowhere"), folder);
         },
         QStringLiteral("フォルダが残っています")},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A separate parent for each case, since some of them leave the folder, the renamed copy
        // or a link behind.
        const QString folder = path(QStringLiteral("case%1/talk").arg(i++));
        make_marked_result(folder);
        try {
            prepare_output_dirs(
                {{folder, {folder + QStringLiteral(".mp4")}}}, [](const QStringList&) { return true; }, c.trash);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const PreviousOutputError& e) {
            // The expected text comes from the program's own helper, so this checks which reason
            // is passed on. The wording is checked line by line in the test with the second
            // transfer failing.
            EXPECT_EQ(e.message(), detail::trash_failure_message(folder, c.detail, {})) << c.name;
        }
    }
}

TEST_F(PreviousOutputTest, AFolderThatCannotBeExaminedKeepsTheRunFromStarting) {
    // A name too long for the file system cannot even be looked at.
    const QString folder = path(QString(300, QLatin1Char('a')));
    // Linux file systems commonly limit a name to 255 bytes, and this one has 300. The error must
    // come out as OsError; treating the folder as absent would start a run without knowing what is
    // there.
    EXPECT_THROW(
        prepare_output_dirs({{folder, {folder + QStringLiteral(".mp4")}}}, [](const QStringList&) { return true; }),
        OsError);
}

TEST_F(PreviousOutputTest, TrashQuestionText) {
    // The text is built from the paths alone, one per line in the given order, so the folders need
    // not exist.
    EXPECT_EQ(trash_question({QStringLiteral("/b/one"), QStringLiteral("/b/two")}),
              QStringLiteral(
                  "前回の結果が残っています。\n\n/b/one\n/b/two\n\n"
                  "「はい」を選ぶと、このフォルダを丸ごとごみ箱へ移してから作り直します(ごみ箱から元に戻せます)。\n"
                  "「いいえ」を選ぶと、処理しません。"));
}

TEST(OutputFolder, MarkerRules) {
    QTemporaryDir root;
    // The parent "new" is missing as well, so create_output_dir has to make the whole path.
    const QString fresh = root.filePath("new/out");
    create_output_dir(fresh).release();
    EXPECT_TRUE(is_marked(fresh));
    QFile marker(fresh + "/" + MARKER_NAME);
    // Opened without the Text flag, so that Qt does not translate line ends and the CRLF pairs can
    // be counted below.
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    const QByteArray text = marker.readAll();
    // The three bytes are こ, the first character of the text. A byte-order mark would put EF BB BF
    // in front of it.
    EXPECT_TRUE(text.startsWith("\xe3\x81\x93"));  // UTF-8 without a byte-order mark
    EXPECT_EQ(text.count("\r\n"), 3);

    const QString empty = root.filePath("empty");
    QDir().mkpath(empty);
    create_output_dir(empty).release();
    EXPECT_TRUE(is_marked(empty));

    const QString users = root.filePath("users");
    // A folder that already holds something of the user's must not get the marker. With it, a
    // later run would take the folder for an earlier result and offer to move it to the trash,
    // photos included.
    QDir().mkpath(users + "/photos");
    create_output_dir(users).release();
    EXPECT_FALSE(is_marked(users));
    // The entries are names relative to the folder, not full paths, and subfolders count as
    // contents just like files.
    EXPECT_EQ(detail::contents_other_than_marker(users), QStringList{"photos"});
}

}  // namespace
