// Where updates come from and how they are checked.
//
// The update base (version file and release notes), the package base and the Ed25519 public key
// that signs the version file are fixed when the program is built (CMake cache variables
// TELVARO_UPDATE_BASE, TELVARO_PACKAGE_BASE and TELVARO_UPDATE_PUBLIC_KEY). The bases default to
// https:// addresses under ".invalid" and the key to none, so a build made without them never
// downloads a package. For tests, environment variables of the same names replace the built values.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace telvaro::maintenance {

// The base as an https:// URL whose path ends in "/"; an empty URL when it is not one.
QUrl UpdateBase();
QUrl PackageBase();

// The public key: the base64 text of its DER SubjectPublicKeyInfo (the body of the PEM file that
// `openssl pkey -pubout` writes). Empty in a build without a key.
QByteArray UpdatePublicKey();

// True when `signature` is a valid Ed25519 signature of `data` made with the key given as
// UpdatePublicKey() gives it. False for a key that is missing or not Ed25519.
bool VerifyEd25519(const QByteArray& data, const QByteArray& signature,
                   const QByteArray& publicKeyBase64);

}  // namespace telvaro::maintenance
