// The per-user cache of Whisper models: finding a model without the network, and filling the cache
// once over HTTPS from the installation's model repository, every file checked against a pinned SHA-256.
#pragma once

#include <QString>
#include <optional>

#include "core/cancel_event.h"

namespace hakowake {

// The model's folder: <the user's cache folder>/hakowake/models/whisper-SIZE (on Linux
// ~/.cache/hakowake/models/whisper-SIZE). It need not exist.
QString model_cache_dir(const QString& model_size);

// The model's folder when its files are all there (config.json, model.bin and a vocabulary),
// nothing otherwise. Never touches the network. Files reach their final names only once checked,
// so a file under its final name is a whole one.
std::optional<QString> find_cached_model(const QString& model_size);

// Why `model_size` cannot serve, or nothing when it can: it must name a Whisper size (tiny, base,
// small, medium, large-v1 to v3, the first four also as ".en"), and be in the cache already or be
// one whose files can be fetched checked. Asked while the options are read, before any work.
std::optional<QString> model_size_refusal(const QString& model_size);

// Fetches the model's missing files into model_cache_dir and returns that folder. Each file is
// written under its temporary name (temporary_path_for), checked against its pinned SHA-256 and only then renamed; a
// wrong, cut or refused file is removed. A file whose checksum is not pinned is never fetched.
// Failures raise OperationFailure with the technical reason (the caller words it for the user);
// a set cancel event stops the transfer and raises ProcessCancelled.
QString download_model(const QString& model_size, const CancelEvent* cancel_event = nullptr);

}  // namespace hakowake
