// The Japanese causes of failures: system error codes and texts, and ffmpeg's complaints about
// real files (an empty file, a text file, a video without sound, a missing file, a full disk).
#include <QDir>
#include <QFile>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/failure_text.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

TEST(SystemErrorCause, CodesAndTexts) {
    const std::vector<std::pair<std::errc, const char*>> cases = {
        {std::errc::no_space_on_device, "保存先のディスクの空き容量が足りません"},
        {std::errc::filename_too_long, "ファイル名が長すぎます"},
        {std::errc::permission_denied, "アクセス権がありません"},
        {std::errc::no_such_file_or_directory, "ファイルかフォルダが見つかりません"},
        {std::errc::io_error, ""},
    };
    for (const auto& [code, cause] : cases) {
        EXPECT_EQ(system_error_cause(std::make_error_code(code)), QString::fromUtf8(cause));
        EXPECT_EQ(system_error_cause(system_error_text(std::make_error_code(code))), QString::fromUtf8(cause));
    }
    EXPECT_EQ(
        system_failure_message(QStringLiteral("書けません"), QStringLiteral("/x/a.wav"),
                               std::make_error_code(std::errc::no_space_on_device)),
        QStringLiteral("書けません(保存先のディスクの空き容量が足りません): /x/a.wav\n詳細: No space left on device"));
    EXPECT_EQ(system_failure_message(QStringLiteral("書けません"), QStringLiteral("/x/a.wav"),
                                     std::make_error_code(std::errc::io_error)),
              QStringLiteral("書けません: /x/a.wav (Input/output error)"));
}

class FfmpegFailure : public TempDirTest {
protected:
    // The message of extracting `input` into `output`, which must fail.
    QString failure(const QString& input, const QString& output) {
        try {
            extract_full_quality_audio(input, output);
        } catch (const OperationFailure& e) {
            return e.message();
        }
        ADD_FAILURE() << "no failure for " << input.toStdString();
        return {};
    }
};

TEST_F(FfmpegFailure, FirstLineNamesTheFileAndTheCause) {
    test::write_file(path("empty.mp3"), "");
    test::write_file(path("text.mp3"), "hello, this is text\n");
    test::write_file(path("notes.txt"), "hello, this is text\n");
    test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mpeg4", path("video.mp4")});
    const QString sound = path("sound.wav");
    test::make_audio(sound, "sine", 1);
    const QString not_media = "音声や動画のファイルとして読めません";
    // Every write to /dev/full fails as on a full disk; the link gives it the extension of a WAV.
    ASSERT_TRUE(QFile::link("/dev/full", path("full.wav")));
    const std::vector<std::tuple<QString, QString, QString, QString>> cases = {
        {path("empty.mp3"), path("o1.wav"), not_media, path("empty.mp3")},
        {path("text.mp3"), path("o2.wav"), not_media, path("text.mp3")},
        {path("notes.txt"), path("o3.wav"), not_media, path("notes.txt")},
        {path("video.mp4"), path("o4.wav"), "音声が入っていないため、処理できません", path("video.mp4")},
        {path("gone.mp3"), path("o5.wav"), "ファイルかフォルダが見つかりません", path("gone.mp3")},
        {sound, path("full.wav"), "保存先のディスクの空き容量が足りません", path("full.wav")},
        {sound, path(QString(300, 'x') + ".wav"), "ファイル名が長すぎます", path(QString(300, 'x') + ".wav")},
    };
    for (const auto& [input, output, cause, named] : cases) {
        const QStringList lines = failure(input, output).split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[0].startsWith(cause)) << lines[0].toStdString() << " / " << input.toStdString();
        EXPECT_TRUE(lines[0].endsWith(": " + QDir::toNativeSeparators(named))) << lines[0].toStdString();
        // The technical detail follows, without ffmpeg's banner.
        EXPECT_TRUE(lines[1].startsWith("ffmpeg failed (args=['-i', '")) << lines[1].toStdString();
        EXPECT_FALSE(lines.join('\n').contains("configuration:"));
    }
}

TEST(FfmpegFailureHeadline, CausesFromTheOutputText) {
    const QStringList args{"-i", "/in/a.mp3", "-vn", "/out/a.wav"};
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/in/a.mp3: Permission denied\n", "アクセス権がありません: /in/a.mp3"},
        {"[out] Error opening output /out/a.wav: Permission denied\n", "アクセス権がありません: /out/a.wav"},
        {"av_interleaved_write_frame(): No space left on device\n",
         "保存先のディスクの空き容量が足りません: /out/a.wav"},
        {"something else entirely\n", "ffmpeg で処理できませんでした: /in/a.mp3"},
    };
    for (const auto& [text, headline] : cases)
        EXPECT_EQ(detail::ffmpeg_failure_headline(args, QString::fromUtf8(text)), QString::fromUtf8(headline));
}

TEST(ExceptionMessage, EveryKindHasAText) {
    const auto message_of = [](auto&& raise) {
        try {
            raise();
        } catch (...) {
            return current_exception_message();
        }
        return QString();
    };
    EXPECT_EQ(message_of([] { throw OperationFailure(QStringLiteral("ふつうの失敗")); }),
              QStringLiteral("ふつうの失敗"));
    EXPECT_TRUE(message_of([] { throw std::bad_alloc(); }).startsWith(QStringLiteral("メモリが足りなくなったため")));
    EXPECT_EQ(message_of([] { throw std::runtime_error("plain"); }), QStringLiteral("plain"));
    EXPECT_EQ(message_of([] { throw 42; }), QStringLiteral("予期しないエラーが起きました。"));
}

}  // namespace
