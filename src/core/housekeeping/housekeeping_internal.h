// Internals of housekeeping.cpp, shared with its tests: the units and steps of the free-space estimate.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "core/housekeeping/housekeeping.h"

namespace hakowake::detail {

constexpr qint64 GB = 1073741824;

extern const QStringList ROLE_ORDER;

// Adds `bytes` and `role` to the entry of the path's drive; a new entry takes the path as probe.
void add(DriveNeeds& needs, const QString& path, qint64 bytes, const QString& role,
         const DriveKeyFunction& key = drive_key);

double gb_up(qint64 bytes);
double gb_down(qint64 bytes);

}  // namespace hakowake::detail
