#pragma once

#include <QLoggingCategory>

namespace telvaro::ui::skin {
Q_DECLARE_LOGGING_CATEGORY(lcSkin)
}
