// The update check: once per start, a small JSON document fetched over HTTPS names the latest
// published version and the page that announces it; a newer one becomes a notice in the window.
#pragma once

#include <QString>
#include <QStringView>
#include <optional>
#include <vector>

namespace hakowake {

// The program's own version, as shown in the window's footer.
QString program_version();
// The installation's address of the version document; empty switches the check off.
QString version_check_url();

constexpr double VERSION_CHECK_TIMEOUT_SECONDS = 3.0;
// A version document is a few dozen bytes; anything beyond this is not one.
constexpr qint64 VERSION_DOCUMENT_MAX_BYTES = qint64{64} * 1024;

struct LatestVersion {
    QString version;  // exactly as received
    QString link;     // the announcement page, exactly as received
    bool operator==(const LatestVersion&) const = default;
};

// Fetches the version document (certificates verified, redirections followed, 3 s without progress
// aborts) and returns the published version when it is newer than ours. Every failure gives
// nothing, silently. Blocks; call it off the UI thread. An empty address makes no request.
std::optional<LatestVersion> check_latest_version(const QString& address = version_check_url());

// True only when both versions read as dot-separated integers and `remote` is the greater.
bool is_newer(const QString& remote, const QString& current = program_version());

namespace detail {

// The dot-separated integers of a version ("1.10.0" -> 1, 10, 0); nothing for an empty part or any
// part that is not a decimal integer (blanks around a part and a leading sign are accepted).
std::optional<std::vector<long long>> parse_version(QStringView text);

// The version document's content: strict UTF-8 JSON, an object with the string members "version"
// and "url". Nothing for anything else.
std::optional<LatestVersion> read_version_document(const QByteArray& body);

}  // namespace detail

}  // namespace hakowake
