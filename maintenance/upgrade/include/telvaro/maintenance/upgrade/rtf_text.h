// Plain text out of the release notes' RTF: paragraphs, tabs, \'hh bytes (Windows-1252), \uN
// characters and the common typographic symbols; font and colour tables, pictures, field
// instructions and other "\*" destinations are left out. Bytes that do not start with "{\rtf" are
// taken as UTF-8 text.
#pragma once

#include <QByteArray>
#include <QString>

namespace telvaro::maintenance {

QString RtfToText(const QByteArray& rtf);

}  // namespace telvaro::maintenance
