/*
 * Supplies the update endpoints and the update signing key from build-time settings. It also
 * checks Ed25519 signatures with OpenSSL against a base64-encoded DER public key.
 */
#include "telvaro/maintenance/upgrade/update_source.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "telvaro/platform/built_setting.h"

namespace telvaro::maintenance {

namespace {

QUrl Base(const char* variable, const char* built) {
    QByteArray text = platform::BuiltSetting(variable, built).trimmed();
    // A trailing slash makes the base a directory, so relative paths resolve beneath it instead of
    // replacing its last segment.
    if (!text.endsWith('/')) text += '/';
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    // A base that is not plain https with a host, or that carries credentials, a query or a
    // fragment, yields an empty URL.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return {};
    return url;
}

}  // namespace

QUrl UpdateBase() {
    return Base("TELVARO_UPDATE_BASE", TELVARO_UPDATE_BASE);
}

QUrl PackageBase() {
    return Base("TELVARO_PACKAGE_BASE", TELVARO_PACKAGE_BASE);
}

QByteArray UpdatePublicKey() {
    return platform::BuiltSetting("TELVARO_UPDATE_PUBLIC_KEY", TELVARO_UPDATE_PUBLIC_KEY).trimmed();
}

bool VerifyEd25519(const QByteArray& data, const QByteArray& signature,
                   const QByteArray& publicKeyBase64) {
    const auto decoded = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Malformed base64 or an empty key fails before OpenSSL is reached.
    if (!decoded || decoded.decoded.isEmpty()) return false;
    const auto* der = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &der, decoded.decoded.size()), EVP_PKEY_free);
    // The key must parse as a SubjectPublicKeyInfo and be Ed25519; any other key type is refused.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs the message itself, so no digest is given and the one-shot EVP_DigestVerify is
    // used.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(
               ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
               signature.size(), reinterpret_cast<const unsigned char*>(data.constData()),
               data.size()) == 1;
}

}  // namespace telvaro::maintenance
