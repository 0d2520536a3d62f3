/*
 * Tests NPrefs over a UserDefaults JSON store and the keychain layer over a running Secret Service
 * keyring. Most tests use a file named after their suite and test, so settings do not leak between
 * tests in one run. WriteStore seeds a file, and a fresh UserDefaults with a new NPrefs reads it
 * back as the program would at start. Passwords are checked through kc::FindPassword and must
 * never appear in the file. The DISABLED_ PrefsPhase tests share late.json and the keyring, and
 * run only through RunPhase, in order, each with a named keyring state.
 */
#include "telvaro/prefs/NPrefs.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <QFile>
#include <QJsonDocument>

#include "telvaro/platform/keychain/keychain.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/testkit/testkit.h"

namespace fs = std::filesystem;
namespace kc = telvaro::keychain;
namespace tk = telvaro::testkit;
using telvaro::settings::UserDefaults;
using telvaro::testing::Keyring;
using telvaro::testing::RunPhase;
using telvaro::testing::TestHome;

namespace {

// Operator accounts are those on the operator's registrar, whatever host the build names.
const QString kOperatorHost = telvaro::prefs::OperatorRegistrarHost();
// A std::string copy for the Password helper and keychain keys, which take std::string.
const std::string kOperatorHostText = kOperatorHost.toStdString();

// Each test keeps its own file, so the tests of one run do not see each other's settings.
fs::path PrefsFile() {
    // Valid only inside a running test; outside one, current_test_info is null.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return TestHome() / "config" / "Dravik" /
           (std::string(info->test_suite_name()) + "." + info->name() + ".json");
}

void WriteStore(const fs::path& file, const QVariantMap& top) {
    UserDefaults store{file};
    for (auto it = top.begin(); it != top.end(); ++it) store.SetValue(it.key(), it.value());
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // failed write.
    ASSERT_TRUE(store.Synchronize());
}

QVariantMap Account(const QString& route, const QString& user) {
    // A full account in its stored form: Enabled is the text "Y" or "N", Provider is 32768 as
    // tests expect for non-operator routes, and Ext1/Ext2 hold a web login name and password.
    return {{"Route", route},    {"UserId", user}, {"Codec", 2}, {"Enabled", "Y"},
            {"Provider", 32768}, {"Ext1", ""},     {"Ext2", ""}, {"CallerId", "Ann"}};
}

std::string Password(const std::string& server, const std::string& user,
                     const std::string& kind = {}) {
    kc::Lookup r = kc::FindPassword({server, user, kind});
    if (r.status == kc::Status::NotFound) return "<none>";
    if (r.status != kc::Status::Ok) return "<unavailable: " + r.error + ">";
    return r.password;
}

// --- the store, no password involved ---

TEST(PrefsStore, DefaultsWithoutAnyPrefs) {
    UserDefaults store{PrefsFile()};
    NPrefs p(store);
    EXPECT_EQ(p.PortText(), "10500");
    EXPECT_TRUE(p.SIPArray().isEmpty());
    EXPECT_EQ(p.CurrentSIPIndex(), 0);
    EXPECT_EQ(p.CurrentSkin(), "iPod");
    EXPECT_EQ(p.STUNServer(), "");
    EXPECT_EQ(p.RingTone(), "");
    EXPECT_EQ(p.InputDevice(), 0u);
    EXPECT_EQ(p.OutputDevice(), 0u);
    EXPECT_EQ(p.KestrioUser(), "");
    EXPECT_EQ(p.KestrioPass(), "");
    // NPrefs is built and read with no prior file; the check that the file still does not exist
    // proves reading creates nothing.
    EXPECT_FALSE(fs::exists(PrefsFile())) << "reading writes nothing back";
}

TEST(PrefsStore, WrongTypesReadAsDefaults) {
    QVariantMap noRoute = {{"UserId", "bob"}};
    // Each value has a type NPrefs does not accept: the port and skin are numbers, the STUN value
    // a list, and CurrSIP and Input are text. Each reads as its default.
    WriteStore(PrefsFile(), {{"Prefs", QVariantMap{{"RTPPort", 5060},
                                                   {"CurrSkin", 3},
                                                   {"STUN", QVariantList{}},
                                                   {"RingTone", ""},
                                                   {"CurrSIP", "1"},
                                                   {"Input", "7"},
                                                   {"Output", 4294967295LL},
                                                   {"SIPs", QVariantList{"junk", 5, noRoute}}}}});
    UserDefaults store{PrefsFile()};
    NPrefs p(store);
    EXPECT_EQ(p.PortText(), "10500");
    EXPECT_EQ(p.CurrentSkin(), "iPod");
    EXPECT_EQ(p.STUNServer(), "");
    EXPECT_EQ(p.RingTone(), "");
    EXPECT_EQ(p.CurrentSIPIndex(), 0);
    EXPECT_EQ(p.InputDevice(), 0u);
    // 4294967295 fits in 32 unsigned bits, so Output is kept.
    EXPECT_EQ(p.OutputDevice(), 4294967295u) << "device ids are 32-bit hashes";

    // Of the three SIPs elements only the map survives. It is filled out with defaults: an empty
    // Route, Enabled "N", Provider 32768, and Codec and Pwd as empty text.
    ASSERT_EQ(p.SIPArray().size(), 1) << "elements that are not accounts are dropped";
    const QVariantMap a = p.SIPArray()[0].toMap();
    EXPECT_EQ(a["UserId"], "bob");
    EXPECT_EQ(a["Route"], "");
    EXPECT_EQ(a["Enabled"], "N");
    EXPECT_EQ(a["Provider"].toInt(), 32768);
    EXPECT_EQ(a["Codec"].typeId(), QMetaType::QString);
    EXPECT_EQ(a["Codec"], "");
    EXPECT_EQ(a["Pwd"], "");
}

TEST(PrefsStore, PortText) {
    struct Case {
        const char* text;
        const char* port;
    } cases[] = {
        {"5060", "5060"}, {"105000", "10500"}, {"65535", "65535"}, {"65536", "10500"},
        {"0", "10500"},   {"", "10500"},       {"abc", "10500"},   {"50a", "10500"},
        {"-5", "10500"},  {" 5062 ", "5062"},  {"00080", "80"},    {"99999", "10500"},
    };
    // Only trimmed, all-digit text for a number from 1 to 65535 is kept, without leading zeros
    // ("00080" becomes "80"). Everything else, including "105000" and "-5", gives 10500.
    for (const Case& c : cases) EXPECT_EQ(NPrefs::PortTextFrom(c.text), c.port) << c.text;

    // A stored value goes through the same check: 7000000 is out of range, so the default is read.
    WriteStore(PrefsFile(), {{"Prefs", QVariantMap{{"RTPPort", "7000000"}}}});
    UserDefaults store{PrefsFile()};
    EXPECT_EQ(NPrefs(store).PortText(), "10500") << "\"70000\" is no port";
}

TEST(PrefsStore, SaveKeepsKeysItDoesNotWrite) {
    // SavePrefs rewrites only its own keys inside "Prefs". The unknown "Future" entry, the STUN
    // value, the "Calls" group and the date keep their values and types.
    WriteStore(
        PrefsFile(),
        {{"Prefs", QVariantMap{{"Future", QVariantMap{{"x", 1.5}}}, {"STUN", "stun.example.org"}}},
         {"Calls", QVariantMap{{"CurrTab", 2}}},
         {"CFUdate", QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC)}});
    {
        UserDefaults store{PrefsFile()};
        NPrefs p(store);
        p.SetRingTone("Bell.aiff");
        // 3000000000 exceeds int but fits in 32 unsigned bits. It is stored as a number that reads
        // back through toLongLong unchanged.
        p.SetDevices(3000000000u, 2);
        ASSERT_TRUE(p.SavePrefs());
    }
    UserDefaults store{PrefsFile()};
    const QVariantMap prefs = store.Value("Prefs").toMap();
    EXPECT_EQ(prefs["Future"].toMap()["x"].toDouble(), 1.5);
    EXPECT_EQ(prefs["STUN"], "stun.example.org");
    // Values never set are written with their defaults, the port as text.
    EXPECT_EQ(prefs["RTPPort"], "10500");
    EXPECT_EQ(prefs["CurrSkin"], "iPod");
    EXPECT_EQ(prefs["CurrSIP"].toInt(), 0);
    EXPECT_EQ(prefs["Input"].toLongLong(), 3000000000LL);
    EXPECT_EQ(store.Value("Calls").toMap()["CurrTab"].toInt(), 2);
    EXPECT_EQ(store.Value("CFUdate").typeId(), QMetaType::QDateTime);

    NPrefs again(store);
    EXPECT_EQ(again.RingTone(), "Bell.aiff");
    EXPECT_EQ(again.InputDevice(), 3000000000u);
    EXPECT_EQ(again.OutputDevice(), 2u);
}

TEST(PrefsAccounts, AddEditRemoveAndFind) {
    UserDefaults store{PrefsFile()};
    NPrefs p(store);
    // Index 0 of an empty list is outside it, so the lookup reports false.
    EXPECT_FALSE(p.GetSIPFromArray(0));

    // Added: the shown index is past the end.
    p.UpdateSIPToArray({"", kOperatorHost, "alice", "Alice", true, 3});
    EXPECT_TRUE(p.SIPChanged());
    // UpdateSIPToArray writes at the current index, and an index equal to the list size appends,
    // so index 1 here adds a second account.
    p.SetCurrentSIPIndex(1);
    p.UpdateSIPToArray({"", "pbx.example.org:5070", "bob", "", false, 0});
    ASSERT_EQ(p.SIPArray().size(), 2);
    // Provider follows the route: the operator's registrar gives 2 and any other host 32768.
    EXPECT_EQ(p.SIPArray()[0].toMap()["Provider"].toInt(), 2) << "the operator's registrar";
    EXPECT_EQ(p.SIPArray()[1].toMap()["Provider"].toInt(), 32768);

    // Edited in place.
    p.SetCurrentSIPIndex(0);
    p.UpdateSIPToArray({"", kOperatorHost, "alice", "Alice A.", true, 4});
    ASSERT_EQ(p.SIPArray().size(), 2);

    ASSERT_TRUE(p.GetSIPFromArray(1));
    // Identity and registrar are built from the user and route, keeping the port; the realm stays
    // empty.
    EXPECT_EQ(p.Current().identity, "sip:bob@pbx.example.org:5070");
    EXPECT_EQ(p.Current().registrar, "sip:pbx.example.org:5070");
    EXPECT_EQ(p.Current().route, "pbx.example.org:5070");
    EXPECT_EQ(p.Current().realm, "");
    EXPECT_FALSE(p.Current().enabled);
    ASSERT_TRUE(p.GetSIPFromArray(0));
    EXPECT_EQ(p.Current().callerId, "Alice A.");
    EXPECT_EQ(p.Current().codec, 4);
    EXPECT_TRUE(p.Current().enabled);
    // Outside the list the texts empty, the enabled mark and codec stay.
    EXPECT_FALSE(p.GetSIPFromArray(2));
    EXPECT_EQ(p.Current().server, "");
    EXPECT_EQ(p.Current().codec, 4);
    EXPECT_TRUE(p.Current().enabled);

    // Removed: an account without a user id goes at the next save.
    p.SetCurrentSIPIndex(1);
    // An empty user id marks the account for removal; it stays in the list until SavePrefs drops
    // it.
    p.UpdateSIPToArray({"", "pbx.example.org:5070", "", "", false, 0});
    p.SetCurrentSIPIndex(0);
    ASSERT_TRUE(p.SavePrefs());
    EXPECT_EQ(p.SIPArray().size(), 1);

    UserDefaults reread{PrefsFile()};
    const QVariantList sips = reread.Value("Prefs").toMap()["SIPs"].toList();
    ASSERT_EQ(sips.size(), 1);
    const QVariantMap a = sips[0].toMap();
    EXPECT_EQ(a["Route"], kOperatorHost);
    EXPECT_EQ(a["Codec"].toInt(), 4);
    EXPECT_EQ(a["Enabled"], "Y");
    EXPECT_EQ(a["CallerId"], "Alice A.");
    // The password is never written into the file.
    EXPECT_FALSE(a.contains("Pwd"));
}

TEST(PrefsAccounts, CodecMissingStaysEmptyText) {
    QVariantMap a = Account("pbx.example.org", "carol");
    a.remove("Codec");
    WriteStore(PrefsFile(), {{"Prefs", QVariantMap{{"SIPs", QVariantList{a}}}}});
    {
        UserDefaults store{PrefsFile()};
        NPrefs p(store);
        // A missing Codec reads as 0 and is written back as empty text, not the number 0, so the
        // stored form survives the round trip.
        EXPECT_EQ(p.Current().codec, 0) << "all four codecs";
        ASSERT_TRUE(p.SavePrefs());
    }
    UserDefaults store{PrefsFile()};
    QVariant codec = store.Value("Prefs").toMap()["SIPs"].toList()[0].toMap()["Codec"];
    EXPECT_EQ(codec.typeId(), QMetaType::QString);
    EXPECT_EQ(codec, "");
}

TEST(PrefsAccounts, TitlesOfRepeatedAccounts) {
    QVariantList accounts = {Account("a.org", "u"), Account("b.org", "u"), Account("a.org", "u")};
    EXPECT_EQ(NPrefs::AccountTitles(accounts), QStringList({"u@a.org", "u@b.org", "u@a.org-3"}));
}

// --- passwords in a running keyring ---

TEST(Keychain, StoreFindReplaceDelete) {
    // A key is server, user and kind. The empty kind is the SIP password; "web-login" is a
    // separate item.
    const kc::Key sip{"kc.example.org", "dave", ""};
    const kc::Key web{"kc.example.org", "dave", "web-login"};
    EXPECT_EQ(Password(sip.server, sip.user), "<none>");
    ASSERT_EQ(kc::StorePassword(sip, "one"), kc::Status::Ok);
    ASSERT_EQ(kc::StorePassword(web, "web"), kc::Status::Ok);
    // Storing again under the same key replaces the value rather than adding an item.
    ASSERT_EQ(kc::StorePassword(sip, "two"), kc::Status::Ok);
    EXPECT_EQ(Password(sip.server, sip.user), "two");
    EXPECT_EQ(Password(web.server, web.user, web.kind), "web") << "kinds do not mix";

    // Exactly one item of that key remains after the replacement.
    GError* error = nullptr;
    // Searches the Secret Service directly by the server attribute. Two items, one per kind, show
    // that the second store replaced the first.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, (gpointer) "server", (gpointer) "kc.example.org");
    GList* items =
        secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(g_list_length(items), 2u);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    g_object_unref(service);

    EXPECT_EQ(kc::DeletePassword(sip), kc::Status::Ok);
    // A second delete reports NotFound, and deleting the SIP item leaves the web-login item in
    // place.
    EXPECT_EQ(kc::DeletePassword(sip), kc::Status::NotFound);
    EXPECT_EQ(Password(sip.server, sip.user), "<none>");
    EXPECT_EQ(Password(web.server, web.user, web.kind), "web");

    char buf[4];
    // The C interface returns 1 on success and 0 for no password or an empty server. A 4-byte
    // buffer holds three characters plus the terminator, so "12345" gives -1.
    ASSERT_EQ(kc::StorePassword(sip, "12345"), kc::Status::Ok);
    EXPECT_EQ(keychain_get_password("kc.example.org", "dave", buf, sizeof buf), -1)
        << "a password that does not fit is not 'no password'";
    EXPECT_EQ(keychain_get_password("kc.example.org", "nobody", buf, sizeof buf), 0);
    EXPECT_EQ(keychain_set_password("", "dave", "x"), 0);
    EXPECT_EQ(keychain_set_password("kc.example.org", "dave", "abc"), 1);
    EXPECT_EQ(keychain_get_password("kc.example.org", "dave", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "abc");
}

TEST(PrefsPasswords, StoredWhenChangedAndNeverInTheFile) {
    UserDefaults store{PrefsFile()};
    {
        NPrefs p(store);
        p.UpdateSIPToArray({"s3cret-1", "pw.example.org", "erin", "", true, 1});
        ASSERT_TRUE(p.SavePrefs());
        // SavePrefs puts the password in the keyring and keeps it in memory. A fresh NPrefs fills
        // Pwd and Current().password back from the keyring.
        EXPECT_EQ(p.SIPArray()[0].toMap()["Pwd"], "s3cret-1") << "kept in memory";
    }
    EXPECT_EQ(Password("pw.example.org", "erin"), "s3cret-1");
    {
        NPrefs p(store);
        ASSERT_EQ(p.SIPArray().size(), 1);
        EXPECT_EQ(p.SIPArray()[0].toMap()["Pwd"], "s3cret-1");
        EXPECT_EQ(p.Current().password, "s3cret-1");
        // A changed password replaces the keyring value at the next save.
        p.UpdateSIPToArray({"s3cret-2", "pw.example.org", "erin", "", true, 1});
        ASSERT_TRUE(p.SavePrefs());
    }
    EXPECT_EQ(Password("pw.example.org", "erin"), "s3cret-2");
    EXPECT_EQ(tk::ReadFile(PrefsFile()).find("s3cret"), std::string::npos);
}

TEST(PrefsPasswords, WebLoginsMoveFromTheFileToTheKeyring) {
    // A file with the web-login passwords in clear: KestrioPass and Ext2. One read and save moves
    // both into the keyring under the "web-login" kind on the operator host, with KestrioUser and
    // Ext1 as the user names.
    QVariantMap a = Account(kOperatorHost, "frank");
    a["Ext1"] = "frank-web";
    a["Ext2"] = "clear-ext2";
    WriteStore(PrefsFile(), {{"Prefs", QVariantMap{{"SIPs", QVariantList{a}},
                                                   {"KestrioUser", "kuser"},
                                                   {"KestrioPass", "clear-kpass"}}}});
    UserDefaults store{PrefsFile()};
    {
        NPrefs p(store);
        EXPECT_EQ(p.KestrioPass(), "clear-kpass");
        EXPECT_EQ(p.SIPArray()[0].toMap()["Ext2"], "clear-ext2");
        ASSERT_TRUE(p.SavePrefs());
    }
    const std::string file = tk::ReadFile(PrefsFile());
    EXPECT_EQ(file.find("clear-"), std::string::npos) << file;
    EXPECT_NE(file.find("kuser"), std::string::npos) << "the names stay in the file";
    EXPECT_NE(file.find("frank-web"), std::string::npos);
    EXPECT_EQ(Password(kOperatorHostText, "kuser", "web-login"), "clear-kpass");
    EXPECT_EQ(Password(kOperatorHostText, "frank-web", "web-login"), "clear-ext2");
    EXPECT_EQ(Password(kOperatorHostText, "frank-web"), "<none>") << "not a SIP password";

    NPrefs p(store);
    EXPECT_EQ(p.KestrioPass(), "clear-kpass");
    EXPECT_EQ(p.Current().ext2, "clear-ext2");
}

// A keyring that is locked is not "no password": the user is told once, nothing is stored.
TEST(PrefsPasswords, LockedKeyringIsReportedOnce) {
    // Stored while unlocked, so a real password sits behind the lock.
    ASSERT_EQ(kc::StorePassword({"lk.example.org", "gina", ""}, "locked-pw"), kc::Status::Ok);
    WriteStore(PrefsFile(),
               {{"Prefs", QVariantMap{{"SIPs", QVariantList{Account("lk.example.org", "gina"),
                                                            Account("lk.example.org", "hal")}}}}});

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service);
    SecretCollection* login = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(login);
    GList* objects = g_list_append(nullptr, login);
    // Locks the default collection; libsecret returns the number of objects it locked.
    ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);
    g_object_unref(login);
    g_object_unref(service);

    kc::Lookup r = kc::FindPassword({"lk.example.org", "gina", ""});
    // While locked, both lookup and store report Unavailable, not NotFound.
    EXPECT_EQ(r.status, kc::Status::Unavailable);
    EXPECT_EQ(kc::StorePassword({"lk.example.org", "gina", ""}, "x"), kc::Status::Unavailable);

    UserDefaults store{PrefsFile()};
    NPrefs p(store);
    QStringList told;
    p.SetKeychainNotice([&](const QString& why) { told << why; });
    EXPECT_EQ(told.size(), 1) << "a failure before the hook was set is told when it is set";
    EXPECT_EQ(p.SIPArray()[0].toMap()["Pwd"], "");
    // SIPArray() is assigned through here, so this puts a password into the in-memory list as if
    // the user had typed it.
    p.SIPArray()[1] = [&] {
        QVariantMap m = p.SIPArray()[1].toMap();
        m["Pwd"] = "typed-while-locked";
        return m;
    }();
    // Saving while locked still succeeds, raises no second notice and writes the password nowhere.
    // ReadPrefs then keeps the in-memory password instead of clearing it.
    EXPECT_TRUE(p.SavePrefs());
    EXPECT_EQ(told.size(), 1) << "told once";
    EXPECT_EQ(tk::ReadFile(PrefsFile()).find("typed-while-locked"), std::string::npos);
    p.ReadPrefs();
    EXPECT_EQ(p.SIPArray()[1].toMap()["Pwd"], "typed-while-locked") << "kept for the session";
}

// The keyring comes up only after the preferences were read (as at login): the empty password
// that the failed lookup left must not be stored over the real one.
TEST(PrefsPhase, DISABLED_StoreBeforeLogin) {
    // late.json and the keyring items written here are what the later phases read from the same
    // path.
    UserDefaults store{TestHome() / "config" / "Dravik" / "late.json"};
    NPrefs p(store);
    p.UpdateSIPToArray({"real-pw", "late.example.org", "ivy", "", true, 1});
    p.SetCurrentSIPIndex(1);
    // jack is added with an empty password.
    p.UpdateSIPToArray({"", "late.example.org", "jack", "", true, 1});
    p.SetKestrioLogin("kivy", "real-web-pw");
    ASSERT_TRUE(p.SavePrefs());
    ASSERT_EQ(Password("late.example.org", "ivy"), "real-pw");
}

TEST(PrefsPhase, DISABLED_ReadBeforeKeyringStarts) {
    UserDefaults store{TestHome() / "config" / "Dravik" / "late.json"};
    // No password is found at read time. After StartKeyring, the next save stores jack's typed
    // password and leaves ivy's stored one untouched.
    NPrefs p(store);
    int told = 0;
    p.SetKeychainNotice([&](const QString&) { ++told; });
    EXPECT_EQ(told, 1);
    ASSERT_EQ(p.SIPArray().size(), 2);
    EXPECT_EQ(p.SIPArray()[0].toMap()["Pwd"], "");
    EXPECT_EQ(p.KestrioPass(), "");

    QVariantMap jack = p.SIPArray()[1].toMap();
    jack["Pwd"] = "typed-before-login";
    p.SIPArray()[1] = jack;
    EXPECT_TRUE(p.SavePrefs());
    EXPECT_EQ(tk::ReadFile(store.file()).find("typed-before"), std::string::npos);

    ASSERT_TRUE(telvaro::testing::StartKeyring());
    // Polls for up to 20 seconds until the keyring answers with ivy's stored password, then saves.
    ASSERT_TRUE(tk::WaitFor([] { return Password("late.example.org", "ivy") == "real-pw"; },
                            std::chrono::seconds(20)))
        << Password("late.example.org", "ivy");
    EXPECT_TRUE(p.SavePrefs());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(Password("late.example.org", "ivy"), "real-pw");
    EXPECT_EQ(Password("late.example.org", "jack"), "typed-before-login");
    EXPECT_EQ(Password(kOperatorHostText, "kivy", "web-login"), "real-web-pw");
}

TEST(PrefsPhase, DISABLED_NoKeyringAtAll) {
    UserDefaults store{TestHome() / "config" / "Dravik" / "late.json"};
    // With no keyring at all, saving still succeeds without writing any password in clear.
    NPrefs p(store);
    int told = 0;
    p.SetKeychainNotice([&](const QString&) { ++told; });
    EXPECT_EQ(told, 1);
    p.SetKestrioLogin("kivy", "changed-web-pw");
    EXPECT_TRUE(p.SavePrefs());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(tk::ReadFile(store.file()).find("-pw"), std::string::npos) << "nothing in clear";

    // A clear web-login password of an older file stays until the keyring can take it: it is
    // the only stored copy.
    const fs::path old = TestHome() / "config" / "Dravik" / "old.json";
    WriteStore(old, {{"Prefs", QVariantMap{{"KestrioUser", "kold"}, {"KestrioPass", "old-pw"}}}});
    UserDefaults oldStore{old};
    NPrefs o(oldStore);
    EXPECT_EQ(o.KestrioPass(), "old-pw");
    EXPECT_TRUE(o.SavePrefs());
    EXPECT_EQ(UserDefaults{old}.Value("Prefs").toMap()["KestrioPass"], "old-pw");
}

// The keyring is there but locked, as after a login that did not unlock it: its items' attributes
// are hidden until it is unlocked. The prompt to unlock it cannot be shown here (no display), so
// the user is told once; nothing reads as "no password" and nothing is stored over it.
TEST(PrefsPhase, DISABLED_KeyringStartsLocked) {
    ASSERT_TRUE(telvaro::testing::StartKeyring(false));
    // Lookups of stored items report Unavailable with the error text, while a key that was never
    // stored still reads as missing.
    kc::Lookup r = kc::FindPassword({"late.example.org", "ivy", ""});
    EXPECT_EQ(r.status, kc::Status::Unavailable);
    EXPECT_EQ(r.error, "the keyring is locked");
    EXPECT_EQ(Password(kOperatorHostText, "kivy", "web-login").rfind("<unavailable", 0), 0u);
    EXPECT_EQ(Password("late.example.org", "never-stored"), "<none>")
        << "a password never stored is still missing";
    EXPECT_EQ(kc::DeletePassword({"late.example.org", "ivy", ""}), kc::Status::Unavailable);
    EXPECT_EQ(kc::StorePassword({"late.example.org", "ivy", ""}, "x"), kc::Status::Unavailable);

    UserDefaults store{TestHome() / "config" / "Dravik" / "late.json"};
    NPrefs p(store);
    QStringList told;
    p.SetKeychainNotice([&](const QString& why) { told << why; });
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains("locked")) << told[0].toStdString();
    ASSERT_EQ(p.SIPArray().size(), 2);
    EXPECT_EQ(p.SIPArray()[0].toMap()["Pwd"], "");
    EXPECT_TRUE(p.SavePrefs());
    EXPECT_EQ(told.size(), 1);

    // After unlocking, the earlier passwords are intact and jack's empty one was never stored.
    ASSERT_TRUE(telvaro::testing::UnlockKeyring());
    EXPECT_EQ(Password("late.example.org", "ivy"), "real-pw");
    EXPECT_EQ(Password(kOperatorHostText, "kivy", "web-login"), "real-web-pw");
    EXPECT_EQ(Password("late.example.org", "jack"), "<none>");
    NPrefs again(store);
    EXPECT_EQ(again.SIPArray()[0].toMap()["Pwd"], "real-pw");
    EXPECT_EQ(again.KestrioPass(), "real-web-pw");
}

TEST(PrefsPasswords, ALockedKeyringAtStartIsNotAMissingPassword) {
    // Phases go to RunPhase by full test name together with a keyring state. StoreBeforeLogin runs
    // first because the later phases expect its late.json and passwords.
    ASSERT_TRUE(RunPhase("PrefsPhase.DISABLED_StoreBeforeLogin", Keyring::Unlocked));
    ASSERT_TRUE(RunPhase("PrefsPhase.DISABLED_KeyringStartsLocked", Keyring::Late));
}

TEST(PrefsPasswords, KeyringUnreachableAtStartNeverLosesPasswords) {
    ASSERT_TRUE(RunPhase("PrefsPhase.DISABLED_StoreBeforeLogin", Keyring::Unlocked));
    ASSERT_TRUE(RunPhase("PrefsPhase.DISABLED_ReadBeforeKeyringStarts", Keyring::Late));
    ASSERT_TRUE(RunPhase("PrefsPhase.DISABLED_NoKeyringAtAll", Keyring::Absent));
}

}  // namespace
