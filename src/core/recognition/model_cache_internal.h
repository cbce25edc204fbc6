// The model cache's parts that tests reach into: the pinned checksums, the repository address and
// the single-file transfer with its TLS settings.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "core/cancel_event.h"

namespace hakowake::detail {

struct PinnedModelFile {
    QString name;
    QByteArray sha256;  // lower-case hex; empty: no checksum established, so never fetched
    // Shipped with the program (<resource folder>/models/whisper-SIZE/NAME) instead of fetched: the
    // small files that no published checksum covers but that every multilingual model of a size shares.
    bool bundled = false;
};

// Where a bundled file of a model size lies in the installation.
QString bundled_model_file(const QString& model_size, const QString& name);

// The files of a model size in the repository, with their checksums; empty for an unknown size.
std::vector<PinnedModelFile> pinned_model_files(const QString& model_size);

struct DownloadSettings {
    // The address of one file: "{size}" and "{file}" are replaced. The installation's setting.
    QString repository;
    // Certificate authorities trusted for these transfers only, besides the system's.
    QList<QSslCertificate> extra_ca_certificates;
    int transfer_timeout_ms = 60000;  // no data for this long ends a transfer
};
DownloadSettings default_download_settings();

QUrl model_file_url(const QString& repository, const QString& model_size, const QString& file_name);

// Fetches one file to `final_path` as described at download_model.
void download_file(const QUrl& url, const QString& final_path, const QByteArray& sha256,
                   const DownloadSettings& settings, const CancelEvent* cancel_event = nullptr);

// Fetches the files of `files` that `folder` does not hold yet; refuses before any transfer when one
// of them has no checksum.
void download_model_files(const QString& folder, const QString& model_size, const std::vector<PinnedModelFile>& files,
                          const DownloadSettings& settings, const CancelEvent* cancel_event = nullptr);

// Where download_model fetches from and what it pins, for tests that serve a model themselves;
// nothing restores the installation's repository and table.
struct ModelSource {
    DownloadSettings settings;
    std::function<std::vector<PinnedModelFile>(const QString& model_size)> files;
};
void set_model_source_for_tests(std::optional<ModelSource> source);

}  // namespace hakowake::detail
