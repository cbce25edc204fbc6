// Speech synthesis for the spoken announcements: PowerShell with System.Speech on Windows,
// Open JTalk on Linux. Both take the text as data, never as part of a command or a script.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/platform/speech.h"

namespace hakowake {

namespace {

OperationFailure synthesis_failure(const QString& detail) {
    return OperationFailure(QStringLiteral("音声合成に失敗しました: ") + detail);
}

QStringList to_qt(const std::vector<std::string>& list) {
    QStringList out;
    for (const std::string& s : list) out << QString::fromStdString(s);
    return out;
}

}  // namespace

#ifdef _WIN32

void synthesize_speech(const QString& text, const QString& out_wav_path, const CancelEvent* cancel_event) {
    const platform::SpeechInvocation invocation = platform::powershell_speech_invocation(
        text.toStdString(), QDir::toNativeSeparators(out_wav_path).toStdString());
    // A system without PowerShell has no voice for us: the callers go on without the announcement
    // rather than fail the run over it.
    const QStringList argv = to_qt(invocation.argv);
    if (QStandardPaths::findExecutable(argv.front()).isEmpty())
        throw synthesis_failure(QStringLiteral("音声合成プログラム %1 が見つかりません").arg(argv.front()));
    ProcessOptions options;
    for (const auto& [key, value] : invocation.environment)
        options.extra_environment.emplace_back(QString::fromStdString(key), QString::fromStdString(value));
    QFile::remove(out_wav_path);  // so that a file left from before is not taken for the new one
    const ProcessOutput out = detail::run_process(argv, cancel_event, options);
    if (out.exit_code != 0) throw synthesis_failure(out.error_text.right(2000));
    // A PowerShell that ends well without speaking (a stand-in without System.Speech) wrote nothing.
    if (QFileInfo(out_wav_path).size() <= 0)
        throw synthesis_failure(QStringLiteral("PowerShell は終了しましたが、音声ファイルが作られませんでした: %1")
                                    .arg(QDir::toNativeSeparators(out_wav_path)));
}

#else

void synthesize_speech(const QString& text, const QString& out_wav_path, const CancelEvent* cancel_event) {
    detail::synthesize_open_jtalk(text, out_wav_path, cancel_event, QString::fromUtf8(platform::OPEN_JTALK_PROGRAM),
                                  QString::fromUtf8(platform::OPEN_JTALK_DICTIONARY_DIR),
                                  QString::fromUtf8(platform::OPEN_JTALK_VOICE_FILE));
}

void detail::synthesize_open_jtalk(const QString& text, const QString& out_wav_path, const CancelEvent* cancel_event,
                                   const QString& program, const QString& dictionary_dir, const QString& voice_file) {
    // A missing part of the synthesizer is a failure the callers fall back from (no announcement),
    // not a start error that would end the run.
    const QString program_path = program.contains(QLatin1Char('/'))
                                     ? (QFileInfo(program).isExecutable() ? program : QString())
                                     : QStandardPaths::findExecutable(program);
    if (program_path.isEmpty() || QFileInfo(program_path).isDir())
        throw synthesis_failure(QStringLiteral("音声合成プログラム %1 が見つかりません").arg(program));
    if (!QFileInfo(QDir(dictionary_dir).filePath(QStringLiteral("sys.dic"))).isFile())
        throw synthesis_failure(QStringLiteral("音声合成の辞書が見つかりません: %1").arg(dictionary_dir));
    if (!QFileInfo(voice_file).isFile())
        throw synthesis_failure(QStringLiteral("音声合成の音声データが見つかりません: %1").arg(voice_file));

    // Absolute names, so that no file name can be taken for one of open_jtalk's options.
    const QString out_path = QFileInfo(out_wav_path).absoluteFilePath();
    const QString text_path = out_path + QStringLiteral(".txt");

    // open_jtalk speaks only the first line of its input: line breaks become spaces.
    QString line = text;
    for (const QChar c :
         {QChar(u'\r'), QChar(u'\n'), QChar(0x0B), QChar(0x0C), QChar(0x85), QChar(0x2028), QChar(0x2029)})
        line.replace(c, QLatin1Char(' '));
    const QByteArray utf8 = line.toUtf8();
    QFile text_file(text_path);
    if (!text_file.open(QIODevice::WriteOnly | QIODevice::Truncate) || text_file.write(utf8) != utf8.size() ||
        !text_file.flush()) {
        throw synthesis_failure(
            QStringLiteral("読み上げる文章を書き込めません: %1 (%2)").arg(text_path, text_file.errorString()));
    }
    text_file.close();

    // open_jtalk ends with 0 even when it cannot write its output, so a file left from before
    // must not pass for the new one.
    const QFileInfo existing(out_path);
    if ((existing.exists() || existing.isSymLink()) && !QFile::remove(out_path))
        throw synthesis_failure(QStringLiteral("前の音声ファイルを置き換えられません: %1").arg(out_wav_path));

    const platform::SpeechInvocation invocation = platform::open_jtalk_speech_invocation(
        program_path.toStdString(), dictionary_dir.toStdString(), voice_file.toStdString(), text_path.toStdString(),
        out_path.toStdString());
    ProcessOutput result;
    try {
        result = detail::run_process(to_qt(invocation.argv), cancel_event);
    } catch (const OsError& e) {
        throw synthesis_failure(e.message());
    }
    if (result.exit_code != 0) throw synthesis_failure(result.error_text.right(2000));

    bool written = false;
    try {
        written = read_wav_info(out_path).frames > 0;
    } catch (const HakowakeError&) {
        written = false;
    }
    if (!written) {
        QString detail = QStringLiteral("音声ファイルが作られませんでした: %1").arg(out_wav_path);
        if (!result.error_text.trimmed().isEmpty()) detail += QLatin1Char('\n') + result.error_text.right(2000);
        throw synthesis_failure(detail);
    }
}

#endif

}  // namespace hakowake
