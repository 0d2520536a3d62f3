/*
 * Makes Ed25519 keys and signatures for tests with the openssl command-line tool, appending its
 * output to openssl.log in the given folder. SignWithKey needs a key that MakeSigningKey wrote
 * under the same name, and both return an empty array when any step fails.
 */
#include "telvaro/testkit/signing_key.h"

#include <fstream>

namespace telvaro::testkit {

namespace {

QByteArray ReadBytes(const fs::path& file) {
    return QByteArray::fromStdString(ReadFile(file));
}

}  // namespace

QByteArray MakeSigningKey(const fs::path& dir, const std::string& name) {
    const std::string key = (dir / name).string();
    const fs::path log = dir / "openssl.log";
    if (RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}, 30s, log) != 0 ||
        RunCommand(
            {"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", key + ".der"},
            30s, log) != 0)
        return {};
    return ReadBytes(key + ".der");
}

QByteArray SignWithKey(const fs::path& dir, const std::string& name, const QByteArray& data) {
    const fs::path in = dir / "signed", out = dir / "signed.sig";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(data.constData(), data.size());
        if (!f.flush()) return {};
    }
    // Cleared first, so that ReadBytes cannot pick up a signature left by an earlier call.
    fs::remove(out);
    if (RunCommand({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir / name).string(), "-in",
                    in.string(), "-out", out.string()},
                   30s, dir / "openssl.log") != 0)
        return {};
    return ReadBytes(out);
}

}  // namespace telvaro::testkit
