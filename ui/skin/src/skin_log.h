// Skin diagnostics go to the project's log, under the windows' category.
#pragma once

#include "telvaro/platform/log.h"

#define SKIN_LOG_WARNING(...)                                                            \
    ::telvaro::log::Format(::telvaro::log::Level::Warning, ::telvaro::log::Category::Ui, \
                           __VA_ARGS__)
#define SKIN_LOG_INFO(...) \
    ::telvaro::log::Format(::telvaro::log::Level::Info, ::telvaro::log::Category::Ui, __VA_ARGS__)
