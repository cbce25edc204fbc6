#include "core/chapters/transcript.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

#include "core/errors.h"
#include "core/failure_text.h"
#include "core/fs_util.h"

namespace hakowake {

namespace {

QJsonObject word_to_json(const TranscriptWord& word) {
    QJsonObject o;
    o.insert(QStringLiteral("start"), word.start);
    o.insert(QStringLiteral("end"), word.end);
    o.insert(QStringLiteral("text"), word.text);
    if (word.recovered) o.insert(QStringLiteral("recovered"), true);
    return o;
}

QJsonObject segment_to_json(const TranscriptSegment& segment) {
    QJsonObject o;
    o.insert(QStringLiteral("start"), segment.start);
    o.insert(QStringLiteral("end"), segment.end);
    o.insert(QStringLiteral("text"), segment.text);
    if (!segment.words.empty()) {
        QJsonArray words;
        for (const TranscriptWord& w : segment.words) words.append(word_to_json(w));
        o.insert(QStringLiteral("words"), words);
    }
    return o;
}

// Collects the place of a defect ("segments の3番目の words の2番目") for the message.
class Reader {
public:
    explicit Reader(QString source_name) : source_name_(std::move(source_name)) {}

    [[noreturn]] void fail(const QString& reason) const {
        throw OperationFailure(
            QStringLiteral("文字起こしファイル「%1」を読み込めません: %2").arg(source_name_, reason));
    }

    double number(const QJsonObject& o, const QString& key, const QString& where) const {
        const QJsonValue v = o.value(key);
        if (!v.isDouble()) fail(QStringLiteral("%1の「%2」が数値ではありません。").arg(where, key));
        return v.toDouble();
    }

    QString text(const QJsonObject& o, const QString& key, const QString& where) const {
        const QJsonValue v = o.value(key);
        if (!v.isString()) fail(QStringLiteral("%1の「%2」が文字列ではありません。").arg(where, key));
        return v.toString();
    }

    TranscriptWord word(const QJsonValue& v, const QString& where) const {
        if (!v.isObject()) fail(QStringLiteral("%1が {…} の形ではありません。").arg(where));
        const QJsonObject o = v.toObject();
        TranscriptWord w{number(o, QStringLiteral("start"), where), number(o, QStringLiteral("end"), where),
                         text(o, QStringLiteral("text"), where)};
        const QJsonValue recovered = o.value(QStringLiteral("recovered"));
        if (!recovered.isUndefined() && !recovered.isNull()) {
            if (!recovered.isBool())
                fail(QStringLiteral("%1の「recovered」が true / false ではありません。").arg(where));
            w.recovered = recovered.toBool();
        }
        return w;
    }

    TranscriptSegment segment(const QJsonValue& v, const QString& where) const {
        if (!v.isObject()) fail(QStringLiteral("%1が {…} の形ではありません。").arg(where));
        const QJsonObject o = v.toObject();
        TranscriptSegment s;
        s.start = number(o, QStringLiteral("start"), where);
        s.end = number(o, QStringLiteral("end"), where);
        s.text = text(o, QStringLiteral("text"), where);
        const QJsonValue words = o.value(QStringLiteral("words"));
        if (words.isUndefined() || words.isNull()) return s;
        if (!words.isArray()) fail(QStringLiteral("%1の「words」が [ … ] の形の一覧ではありません。").arg(where));
        const QJsonArray list = words.toArray();
        s.words.reserve(static_cast<std::size_t>(list.size()));
        for (qsizetype j = 0; j < list.size(); ++j)
            s.words.push_back(
                word(list.at(j), QStringLiteral("%1の words の%2番目").arg(where, QString::number(j + 1))));
        return s;
    }

private:
    QString source_name_;
};

}  // namespace

QByteArray transcript_to_json(const Transcript& transcript) {
    QJsonArray segments;
    for (const TranscriptSegment& s : transcript.segments) segments.append(segment_to_json(s));
    QJsonObject root;
    root.insert(QStringLiteral("duration"), transcript.duration);
    root.insert(QStringLiteral("segments"), segments);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

Transcript transcript_from_json(const QByteArray& json, const QString& source_name) {
    const Reader reader(source_name);
    QStringDecoder utf8(QStringDecoder::Utf8);
    [[maybe_unused]] const QString decoded = utf8(json);
    if (utf8.hasError())
        reader.fail(
            QStringLiteral("文字コードが UTF-8 ではありません(Shift_JIS などで保存されていませんか)。"
                           "UTF-8 で保存し直してください。"));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        reader.fail(QStringLiteral("JSONとして読めません(%1バイト目付近)。").arg(error.offset));
    if (!doc.isObject()) reader.fail(QStringLiteral("全体が {…} の形のJSONオブジェクトではありません。"));
    const QJsonObject root = doc.object();

    Transcript t;
    t.duration = reader.number(root, QStringLiteral("duration"), QStringLiteral("全体"));
    if (t.duration < 0.0) reader.fail(QStringLiteral("「duration」(音声の長さ)が負の値です。"));
    const QJsonValue segments = root.value(QStringLiteral("segments"));
    if (!segments.isArray()) reader.fail(QStringLiteral("「segments」(区間の一覧)が [ … ] の形でありません。"));
    const QJsonArray list = segments.toArray();
    t.segments.reserve(static_cast<std::size_t>(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i)
        t.segments.push_back(
            reader.segment(list.at(i), QStringLiteral("segments の%1番目").arg(QString::number(i + 1))));

    // Times outside the recording, or running backwards, would cut files of silence past its end and
    // ranges that end before they start. The recogniser's last times may pass the end by a little.
    const double limit = t.duration + TRANSCRIPT_TIME_TOLERANCE_SECONDS;
    const auto check_times = [&](double start, double end, const QString& where) {
        if (start >= 0.0 && start <= end && end <= limit) return;
        reader.fail(QStringLiteral("%1の時刻(%2〜%3秒)が、録音の長さ(%4秒)の範囲外か、終わりが始まりより前です。")
                        .arg(where, QString::number(start), QString::number(end), QString::number(t.duration)));
    };
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
        const TranscriptSegment& s = t.segments[i];
        const QString where = QStringLiteral("segments の%1番目").arg(i + 1);
        check_times(s.start, s.end, where);
        for (std::size_t j = 0; j < s.words.size(); ++j)
            check_times(s.words[j].start, s.words[j].end, QStringLiteral("%1の words の%2番目").arg(where).arg(j + 1));
    }
    return t;
}

void write_transcript(const Transcript& transcript, const QString& path) {
    write_file_atomically(path, transcript_to_json(transcript),
                          QStringLiteral("文字起こしファイルを書き込めませんでした"));
}

Transcript read_transcript(const QString& path) {
    if (QFileInfo(path).isDir())
        throw OsError(QStringLiteral("文字起こしファイルではなくフォルダが指定されました: %1").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OsError(
            system_failure_message(QStringLiteral("文字起こしファイルを開けません"), path, file.errorString()));
    const auto too_large = [&] {
        return OperationFailure(QStringLiteral("文字起こしファイルとしては大きすぎます(%1MBまで): %2")
                                    .arg(TRANSCRIPT_MAX_BYTES / 1'000'000)
                                    .arg(path));
    };
    // A file given by mistake (a recording, a device such as /dev/zero) is refused before it is
    // read whole: a regular file by its size, anything else after one byte more than the bound.
    if (!file.isSequential() && file.size() > TRANSCRIPT_MAX_BYTES) throw too_large();
    const QByteArray data = file.read(TRANSCRIPT_MAX_BYTES + 1);
    if (file.error() != QFileDevice::NoError)
        throw OsError(
            system_failure_message(QStringLiteral("文字起こしファイルを読み込めません"), path, file.errorString()));
    if (data.size() > TRANSCRIPT_MAX_BYTES) throw too_large();
    return transcript_from_json(data, QFileInfo(path).fileName());
}

}  // namespace hakowake
