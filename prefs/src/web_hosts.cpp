/*
 * Supplies the host names used for operator and provider services. Each getter passes an
 * environment variable name and a value fixed at build time to platform::BuiltSetting, then
 * converts the result from UTF-8. IsPlaceholderHost detects names in the reserved "invalid"
 * domain.
 */
#include "telvaro/prefs/web_hosts.h"

#include "telvaro/platform/built_setting.h"

namespace telvaro::prefs {

namespace {

QString Host(const char* variable, const char* built) {
    return QString::fromUtf8(platform::BuiltSetting(variable, built));
}

}  // namespace

QString OperatorAccountHost() {
    return Host("TELVARO_OPERATOR_ACCOUNT_HOST", TELVARO_OPERATOR_ACCOUNT_HOST);
}

QString OperatorServiceHost() {
    return Host("TELVARO_OPERATOR_SERVICE_HOST", TELVARO_OPERATOR_SERVICE_HOST);
}

QString OperatorRegistrarHost() {
    return Host("TELVARO_OPERATOR_REGISTRAR_HOST", TELVARO_OPERATOR_REGISTRAR_HOST);
}

QString DefaultRegistrationHost() {
    return Host("TELVARO_REGISTRATION_HOST", TELVARO_REGISTRATION_HOST);
}

QString OperatorPageHost() {
    return Host("TELVARO_OPERATOR_PAGE_HOST", TELVARO_OPERATOR_PAGE_HOST);
}

QString PlenaroWebHost() {
    return Host("TELVARO_PLENARO_WEB_HOST", TELVARO_PLENARO_WEB_HOST);
}

QString PlenaroAccountHost() {
    return Host("TELVARO_PLENARO_ACCOUNT_HOST", TELVARO_PLENARO_ACCOUNT_HOST);
}

// " Api.Invalid.:443 " becomes "api.invalid.:443", then "api.invalid." once the port is dropped,
// then "api.invalid" without the trailing dot, so it counts as a placeholder.
bool IsPlaceholderHost(const QString& host) {
    QString name = host.trimmed().toLower();
    // "host:port"; a bracketed IPv6 address is never a placeholder.
    if (!name.startsWith(QLatin1Char('['))) name = name.section(QLatin1Char(':'), 0, 0);
    while (name.endsWith(QLatin1Char('.'))) name.chop(1);
    return name == QLatin1String("invalid") || name.endsWith(QLatin1String(".invalid"));
}

}  // namespace telvaro::prefs
