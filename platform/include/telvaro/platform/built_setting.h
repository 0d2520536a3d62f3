// Server addresses and keys are fixed when the program is built; for tests an environment
// variable of the same name replaces each one. Header-only for the same reason as background.h.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace telvaro::platform {

// The variable `name` when set and not empty, else `built`.
inline QByteArray BuiltSetting(const char* name, const char* built) {
    QByteArray value = qgetenv(name);
    return value.isEmpty() ? QByteArray(built) : value;
}

}  // namespace telvaro::platform
