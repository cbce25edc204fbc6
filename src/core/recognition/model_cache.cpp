/*
 * Finds a speech model in the per-user cache, decides whether a size name can serve, and fills in
 * what the cache lacks. download_model chooses the file table and settings; download_model_files
 * works out the missing files, installs the shipped ones and passes the others to download_file.
 * Both routes compare a SHA-256 before a file gets its final name, which is why find_cached_model
 * can go by names alone. A process-wide test source, when set, replaces the table for the refusal
 * check and for the download alike, so the two judge a size by the same list.
 */
#include "core/recognition/model_cache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

#include "core/audio/audio_io.h"
#include "core/build_config.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/recognition/model_cache_internal.h"

namespace hakowake {

namespace detail {

namespace {
// Held in a function so that it is built at first use, whatever the order in which other files'
// statics are initialised.
std::optional<ModelSource>& test_source() {
    static std::optional<ModelSource> source;
    return source;
}
}  // namespace

void set_model_source_for_tests(std::optional<ModelSource> source) { test_source() = std::move(source); }

std::vector<PinnedModelFile> pinned_model_files(const QString& model_size) {
    // model.bin comes from the repository and is checked against the checksum its publisher lists.
    // The model's config.json and vocabulary carry no published checksum, so the program ships its
    // own copies (the multilingual vocabulary and BPE merges, and the configuration with this size's alignment
    // heads) and pins those too: nothing enters the cache unchecked.
    if (model_size == QStringLiteral("small")) {
        // Entries ending in true are shipped copies; model.bin leaves the flag at its default and
        // is the one file of this size that goes over the network.
        return {
            {QStringLiteral("config.json"), "04d05d6c89279e697132bce5288dc516f6c92a20895cad2f8c0cab9b2e1c896d", true},
            {QStringLiteral("model.bin"), "3e305921506d8872816023e4c273e75d2419fb89b24da97b4fe7bce14170d671"},
            {QStringLiteral("tokenizer.json"), "7e146198186d5e3b9ce7d9d7f131b69b44569eaed9ad64a5516629a6c6a865c4",
             true},
            {QStringLiteral("vocabulary.json"), "22f3cb2fc2be1545b9a7db8e993ddd59aeccadfbc7d7b00ca517ca8960864766",
             true},
        };
    }
    if (model_size == QStringLiteral("base")) {
        // No published checksum of base's model.bin could be established; the scripts' builds place a
        // base model in the cache themselves.
        return {
            {QStringLiteral("config.json"), {}},
            {QStringLiteral("model.bin"), {}},
            {QStringLiteral("vocabulary.txt"), {}},
        };
    }
    return {};
}

QString bundled_model_file(const QString& model_size, const QString& name) {
    // "small" and "config.json" give models/whisper-small/config.json below the resource folder.
    return QDir(resource_dir()).filePath(QStringLiteral("models/whisper-%1/%2").arg(model_size, name));
}

namespace {

// Copies a file shipped with the program into the cache, checked against its pin like a transfer.
void install_bundled_file(const QString& source, const QString& final_path, const QByteArray& sha256) {
    const QString name = QFileInfo(final_path).fileName();
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw OperationFailure(
            QStringLiteral("プログラムに同梱の %1 を読めません: %2 (%3)").arg(name, source, in.errorString()));
    // The whole file is read once, so the bytes hashed are the very bytes written, even if the
    // source changes meanwhile. This suits the small shipped files; model.bin is streamed in
    // download_file instead.
    const QByteArray body = in.readAll();
    const QByteArray got = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    if (got != sha256.toLower())
        throw OperationFailure(QStringLiteral("プログラムに同梱の %1 が壊れています(SHA-256 %2、期待した値 %3): %4")
                                   .arg(name, QString::fromLatin1(got), QString::fromLatin1(sha256), source));
    const QString folder = QFileInfo(final_path).absolutePath();
    if (!QDir().mkpath(folder)) throw OsError(QStringLiteral("フォルダを作成できません: %1").arg(folder));
    write_file_atomically(final_path, body, QStringLiteral("ファイルを書き込めません"));
}

}  // namespace

DownloadSettings default_download_settings() {
    DownloadSettings settings;
    settings.repository = QStringLiteral(HAKOWAKE_MODEL_REPOSITORY_URL);
    return settings;
}

QUrl model_file_url(const QString& repository, const QString& model_size, const QString& file_name) {
    // Both placeholders are filled by plain text replacement: "{size}/{file}" with small and
    // model.bin becomes small/model.bin. The scheme is not checked until download_file.
    QString address = repository;
    address.replace(QStringLiteral("{size}"), model_size).replace(QStringLiteral("{file}"), file_name);
    return QUrl(address);
}

// Streams the body into a temporary file and hashes it on the way, blocking in a local event loop
// until the reply finishes. The checks afterwards run in a fixed order, and the rename comes last,
// so an exception at an earlier point leaves nothing under the final name.
void download_file(const QUrl& url, const QString& final_path, const QByteArray& sha256,
                   const DownloadSettings& settings, const CancelEvent* cancel_event) {
    const QString name = QFileInfo(final_path).fileName();
    if (sha256.isEmpty())
        throw OperationFailure(
            QStringLiteral("%1 のチェックサムが登録されていないため、確かめられないファイルは取得しません").arg(name));
    if (url.scheme() != QStringLiteral("https"))
        throw OperationFailure(QStringLiteral("モデルの取得先がHTTPSではありません: %1").arg(url.toString()));
    // The event loop that drives the transfer needs an application object.
    if (QCoreApplication::instance() == nullptr)
        throw OperationFailure(QStringLiteral("モデルを取得できません(アプリケーションが初期化されていません)"));
    const QString folder = QFileInfo(final_path).absolutePath();
    if (!QDir().mkpath(folder)) throw OsError(QStringLiteral("フォルダを作成できません: %1").arg(folder));
    // Whatever ends the transfer short of the commit, the temporary file goes (closed first: the
    // file is declared after the guard, so it is destroyed before it).
    AtomicFile guard(final_path);
    const QString temp_path = guard.temp_path();
    QFile out(temp_path);
    // NewOnly makes the open fail if the temporary name is already taken, instead of overwriting
    // that file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw OsError(QStringLiteral("ファイルを書き込めません: %1 (%2)").arg(temp_path, out.errorString()));

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Redirects from HTTPS to plain HTTP are not followed, so the scheme test above holds for the
    // final address as well.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A stalled transfer is aborted by Qt, which finishes the reply with an error and so ends the
    // loop below.
    request.setTransferTimeout(settings.transfer_timeout_ms);
    if (!settings.extra_ca_certificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(settings.extra_ca_certificates);
        request.setSslConfiguration(ssl);
    }
    QNetworkReply* reply = manager.get(request);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    bool write_failed = false;
    bool cancelled = false;
    // Drains what has arrived, so the body does not pile up in memory. Hash, byte count and file
    // advance together on the same chunk. It runs for each readyRead and once more after the loop.
    const auto take = [&] {
        if (!reply->isOpen()) return;  // aborted
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || write_failed) return;
        hash.addData(chunk);
        received += chunk.size();
        // A short write counts as a failure too. abort() makes the reply finish, which quits the
        // loop; the flag remembers the real cause.
        if (out.write(chunk) != chunk.size()) {
            write_failed = true;
            reply->abort();
        }
    };
    QEventLoop loop;
    // The loop is the context of these connections, so they end with it, before the locals that
    // the lambdas capture by reference.
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer cancel_poll;
    QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&] {
        if (!is_cancelled(cancel_event)) return;
        cancelled = true;
        reply->abort();
    });
    // The cancel event does not wake the Qt loop, so it is polled; a request is noticed within
    // about 100 ms.
    cancel_poll.start(100);
    // If the reply has already finished, its signal will not come again and exec() would wait
    // forever.
    if (!reply->isFinished()) loop.exec();
    cancel_poll.stop();
    // Picks up bytes still buffered when the reply finished; without them the length and the hash
    // could come out wrong.
    take();
    // The reply stays readable below: deletion waits for an event loop or for the manager that
    // owns it.
    reply->deleteLater();

    // Cancellation and write failure are tested first, since both abort the reply and would
    // otherwise be reported as a network error.
    if (cancelled) throw ProcessCancelled();
    if (write_failed)
        throw OsError(QStringLiteral("ファイルを書き込めません: %1 (%2)").arg(temp_path, out.errorString()));
    if (reply->error() != QNetworkReply::NoError)
        throw OperationFailure(QStringLiteral("%1 を取得できません: %2").arg(url.toString(), reply->errorString()));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt turns 4xx and 5xx answers into errors itself; this stops other answers without a full
    // body, such as 204 or 206.
    if (status != 200)
        throw OperationFailure(QStringLiteral("%1 を取得できません: HTTP %2").arg(url.toString()).arg(status));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A reply may carry no length, and then the hash alone decides. With 1000 bytes announced and
    // 600 received, the message names the cut instead of a wrong checksum.
    if (length.isValid() && length.toLongLong() != received)
        throw OperationFailure(
            QStringLiteral("%1 が途中で途切れました(%2 / %3 バイト)").arg(name).arg(received).arg(length.toLongLong()));
    const QByteArray got = hash.result().toHex();
    if (got != sha256.toLower())
        throw OperationFailure(QStringLiteral("%1 の中身が正しくありません(SHA-256 %2、期待した値 %3)")
                                   .arg(name, QString::fromLatin1(got), QString::fromLatin1(sha256)));
    // QFile buffers writes, so a full disk may not show until the flush; it has to succeed before
    // the commit.
    if (!out.flush())
        throw OsError(QStringLiteral("ファイルを書き込めません: %1 (%2)").arg(temp_path, out.errorString()));
    // Closed before the commit, as Windows does not normally let an open file be renamed.
    out.close();
    guard.commit(received);
}

void download_model_files(const QString& folder, const QString& model_size, const std::vector<PinnedModelFile>& files,
                          const DownloadSettings& settings, const CancelEvent* cancel_event) {
    if (files.empty()) throw OperationFailure(QStringLiteral("不明なモデルサイズです: %1").arg(model_size));
    // Pointers into `files`, which outlives this call's use of them. Files already present are
    // skipped, so a run after an interruption resumes with the first file still missing.
    std::vector<const PinnedModelFile*> missing;
    for (const PinnedModelFile& f : files)
        if (!QFileInfo(QDir(folder).filePath(f.name)).isFile()) missing.push_back(&f);
    // Refused before anything is fetched, so no download is wasted on a model that cannot be completed.
    for (const PinnedModelFile* f : missing) {
        if (f->sha256.isEmpty())
            throw OperationFailure(
                QStringLiteral("モデル「%1」の %2 はチェックサムが登録されていないため、取得しません")
                    .arg(model_size, f->name));
    }
    // The shipped files first: they cost nothing, and a damaged installation is found before a long transfer.
    for (const PinnedModelFile* f : missing) {
        if (f->bundled)
            install_bundled_file(bundled_model_file(model_size, f->name), QDir(folder).filePath(f->name), f->sha256);
    }
    for (const PinnedModelFile* f : missing) {
        if (f->bundled) continue;
        download_file(model_file_url(settings.repository, model_size, f->name), QDir(folder).filePath(f->name),
                      f->sha256, settings, cancel_event);
    }
}

}  // namespace detail

QString model_cache_dir(const QString& model_size) {
    // The generic location carries no application name, so programs with different names share one
    // cache.
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(root).filePath(QStringLiteral("hakowake/models/whisper-") + model_size);
}

std::optional<QString> find_cached_model(const QString& model_size) {
    const QDir dir(model_cache_dir(model_size));
    const auto has = [&](const char* name) { return QFileInfo(dir.filePath(QString::fromLatin1(name))).isFile(); };
    // Presence is tested, not content, which keeps the lookup quick even for a large model.bin.
    // One of the three vocabulary names is enough.
    if (has("config.json") && has("model.bin") &&
        (has("vocabulary.txt") || has("vocabulary.json") || has("tokenizer.json")))
        return dir.path();
    return std::nullopt;
}

std::optional<QString> model_size_refusal(const QString& model_size) {
    // "small.en" and "large-v2" match; "large" and "large-v3.en" do not.
    static const QRegularExpression known(QStringLiteral("^(?:(?:tiny|base|small|medium)(?:\\.en)?|large-v[123])$"));
    if (model_size.isEmpty())
        return QStringLiteral("モデルサイズが空です。--model には tiny、base、small などを指定してください。");
    // The name is checked before the cache lookup because it becomes part of a folder path.
    if (!known.match(model_size).hasMatch())
        return QStringLiteral("不明なモデルサイズです: %1(tiny、base、small、medium、large-v3 などを指定してください)")
            .arg(model_size);
    // A complete cached model serves even when its size has no pinned files, for example a medium
    // model placed there by hand.
    if (find_cached_model(model_size)) return std::nullopt;
    const std::optional<detail::ModelSource>& source = detail::test_source();
    const std::vector<detail::PinnedModelFile> files =
        source ? source->files(model_size) : detail::pinned_model_files(model_size);
    // all_of is true for an empty list, so the empty case needs its own test. With the built-in
    // table, small passes, base fails on its empty checksums and tiny fails for having no entries.
    const bool fetchable =
        !files.empty() && std::all_of(files.begin(), files.end(), [](const auto& f) { return !f.sha256.isEmpty(); });
    if (fetchable) return std::nullopt;
    return QStringLiteral(
               "モデル %1 はキャッシュ(%2)に無く、この版では取得もできません。別のサイズを指定してください。")
        .arg(model_size, QDir::toNativeSeparators(model_cache_dir(model_size)));
}

QString download_model(const QString& model_size, const CancelEvent* cancel_event) {
    QString folder = model_cache_dir(model_size);
    const std::optional<detail::ModelSource>& source = detail::test_source();
    // The file table may be a temporary; it lives until this call returns, as the pointers kept
    // inside require. An unknown size gives an empty table and raises OperationFailure there,
    // since model_size_refusal is not consulted here.
    detail::download_model_files(folder, model_size,
                                 source ? source->files(model_size) : detail::pinned_model_files(model_size),
                                 source ? source->settings : detail::default_download_settings(), cancel_event);
    return folder;
}

}  // namespace hakowake
