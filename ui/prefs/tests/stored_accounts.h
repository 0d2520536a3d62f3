// Accounts put where the preferences window finds them before it opens: in the store's "Prefs"
// under "SIPs", each with password "pw-<user>" in the keyring.
#pragma once

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include <filesystem>

#include "telvaro/platform/keychain/keychain.h"
#include "telvaro/platform/settings/user_defaults.h"

namespace telvaro::ui::prefs::testing {

// `prefs` are further keys to store beside the accounts.
inline void StoreAccounts(const std::filesystem::path& file, const QVariantList& accounts,
                          QVariantMap prefs = {}) {
    {
        telvaro::settings::UserDefaults s{file};
        prefs["SIPs"] = accounts;
        s.SetValue("Prefs", prefs);
        ASSERT_TRUE(s.Synchronize());
    }
    for (const QVariant& a : accounts) {
        const QVariantMap m = a.toMap();
        telvaro::keychain::StorePassword(
            {m["Route"].toString().toStdString(), m["UserId"].toString().toStdString(), {}},
            "pw-" + m["UserId"].toString().toStdString());
    }
}

}  // namespace telvaro::ui::prefs::testing
