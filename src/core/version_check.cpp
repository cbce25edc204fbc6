/*
 * Fetches the version document, reads it strictly and compares its version with the program's own.
 * check_latest_version blocks in an event loop of its own until the reply has ended, then hands
 * the body to read_version_document and the result to is_newer. Whatever goes wrong on the way
 * ends in an empty result.
 */
#include "core/version_check.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

#include "core/build_config.h"

namespace hakowake {

QString program_version() { return QStringLiteral(HAKOWAKE_VERSION); }

QString version_check_url() { return QStringLiteral(HAKOWAKE_VERSION_CHECK_URL); }

namespace detail {

// One bad part rejects the whole version: "1.x.3" gives nothing, not 1 and 3. An empty text splits
// into one empty part and is rejected as well.
std::optional<std::vector<long long>> parse_version(QStringView text) {
    std::vector<long long> parts;
    for (QStringView part : text.trimmed().split(QLatin1Char('.'))) {
        part = part.trimmed();
        if (part.startsWith(QLatin1Char('+'))) part = part.mid(1);
        bool ok = false;
        // toLongLong accepts a sign of its own; a second one ("+-1", "--1") fails here.
        const long long value = part.toLongLong(&ok, 10);
        if (!ok || part.isEmpty()) return std::nullopt;
        parts.push_back(value);
    }
    return parts;
}

std::optional<LatestVersion> read_version_document(const QByteArray& body) {
    // Stateless treats the body as complete, so a character cut off at its end counts as an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    if (!version.isString() || !url.isString()) return std::nullopt;
    return LatestVersion{version.toString(), url.toString()};
}

}  // namespace detail

bool is_newer(const QString& remote, const QString& current) {
    const auto r = detail::parse_version(remote);
    const auto c = detail::parse_version(current);
    // An unreadable version on either side means no notice. As numbers, 1.10.0 is newer than
    // 1.9.0, and 1.2.0 is newer than 1.2.
    if (!r || !c) return false;
    // Lexicographic order of the integers; a sequence that begins the other is the smaller.
    return std::lexicographical_compare(c->begin(), c->end(), r->begin(), r->end());
}

std::optional<LatestVersion> check_latest_version(const QString& address) {
    if (address.isEmpty()) return std::nullopt;
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;

    // A private manager and event loop: this runs on a plain background thread.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(VERSION_CHECK_TIMEOUT_SECONDS * 1000));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = manager.get(request);
    bool too_large = false;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
        // The total is -1 while the server names no length; the bytes received so far then decide.
        if (received > VERSION_DOCUMENT_MAX_BYTES || total > VERSION_DOCUMENT_MAX_BYTES) {
            too_large = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished would not send its signal again, and the loop would wait
    // for ever.
    if (!reply->isFinished()) loop.exec();
    const bool failed = too_large || reply->error() != QNetworkReply::NoError;
    // One byte more than allowed is asked for, so that a body over the limit shows by its size:
    // 65537 is more than 65536.
    const QByteArray body = failed ? QByteArray() : reply->read(VERSION_DOCUMENT_MAX_BYTES + 1);
    delete reply;
    if (body.size() > VERSION_DOCUMENT_MAX_BYTES) return std::nullopt;
    if (failed) return std::nullopt;

    auto latest = detail::read_version_document(body);
    if (!latest || !is_newer(latest->version)) return std::nullopt;
    return latest;
}

}  // namespace hakowake
