// Host names of the operator's and the providers' web and SIP services.
//
// Each is fixed when the program is built (a CMake cache variable of the same name); the defaults
// lie under ".invalid", so a build made without the real hosts never sends a user's password to a
// guessed domain. For tests, an environment variable of the same name replaces the built value.
#pragma once

#include <QString>

namespace telvaro::prefs {

// The operator's account service (sign-up over SOAP): TELVARO_OPERATOR_ACCOUNT_HOST.
QString OperatorAccountHost();
// The operator's login and number-lookup scripts: TELVARO_OPERATOR_SERVICE_HOST.
QString OperatorServiceHost();
// The operator's SIP registrar; accounts on it are operator accounts:
// TELVARO_OPERATOR_REGISTRAR_HOST.
QString OperatorRegistrarHost();
// The registration server used until the user names another: TELVARO_REGISTRATION_HOST.
QString DefaultRegistrationHost();
// The operator's account page in the provider tab: TELVARO_OPERATOR_PAGE_HOST.
QString OperatorPageHost();
// Plenaro's sign-up page: TELVARO_PLENARO_WEB_HOST.
QString PlenaroWebHost();
// Plenaro's funds and directory pages: TELVARO_PLENARO_ACCOUNT_HOST.
QString PlenaroAccountHost();

// True for a host under ".invalid" (with or without a port): a service this build has no server
// for, which the windows name as such rather than showing the placeholder.
bool IsPlaceholderHost(const QString& host);

}  // namespace telvaro::prefs
