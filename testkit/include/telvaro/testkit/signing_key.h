// Ed25519 keys and signatures made by openssl, for the update tests.
#pragma once

#include <QByteArray>

#include <string>

#include "telvaro/testkit/testkit.h"

namespace telvaro::testkit {

// Writes a key pair: the private key to `dir`/`name` (PEM), the public half to `dir`/`name`.der.
// The public half as the program takes it (DER); empty when openssl failed (see `dir`/openssl.log).
QByteArray MakeSigningKey(const fs::path& dir, const std::string& name);

// The signature of `data` with the private key `dir`/`name`; empty when openssl failed.
QByteArray SignWithKey(const fs::path& dir, const std::string& name, const QByteArray& data);

}  // namespace telvaro::testkit
