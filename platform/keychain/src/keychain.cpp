#include "telvaro/platform/keychain/keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace telvaro::keychain {

namespace {

const SecretSchema kSchema = {"org.dravik.Telvaro.Password",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// A hung keyring must not freeze the caller for GDBus' default 25 s.
constexpr int kTimeoutMs = 10000;
// The user's time to answer the keyring's unlock prompt.
constexpr int kPromptTimeoutMs = 120000;

template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* v) : p(v) {}
    ~Owned() {
        if (p) Free(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

void UnrefObject(GObject* o) {
    g_object_unref(o);
}
void FreeError(GError* e) {
    g_error_free(e);
}
void UnrefTable(GHashTable* t) {
    g_hash_table_unref(t);
}
void UnrefValue(SecretValue* v) {
    secret_value_unref(v);
}

std::string Why(const char* what, GError* error) {
    std::string s = what;
    if (error && error->message) s += std::string(": ") + error->message;
    return s;
}

bool ValidText(const std::string& s) {
    return std::memchr(s.data(), 0, s.size()) == nullptr &&
           g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Builds the attribute table; the strings stay owned by `key`.
GHashTable* Attributes(const Key& key) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("server"), const_cast<char*>(key.server.c_str()));
    g_hash_table_insert(t, const_cast<char*>("user"), const_cast<char*>(key.user.c_str()));
    if (!key.kind.empty())
        g_hash_table_insert(t, const_cast<char*>("kind"), const_cast<char*>(key.kind.c_str()));
    return t;
}

// True when the item carries exactly the key's attributes (the schema name aside): a search
// also returns items that hold more attributes than asked for. A keyring locked since it was
// loaded hides the attributes of its items: such an item may be this key's, so it is kept (and
// its lock then answers for it) rather than taken for another key's.
bool SameKey(SecretItem* item, const Key& key) {
    Owned<GHashTable, UnrefTable> attrs(secret_item_get_attributes(item));
    if (!attrs.p || !g_hash_table_contains(attrs.p, "server") ||
        !g_hash_table_contains(attrs.p, "user"))
        return secret_item_get_locked(item);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs.p);
    size_t matched = 0;
    while (g_hash_table_iter_next(&it, &k, &v)) {
        std::string_view name = static_cast<const char*>(k);
        std::string_view value = static_cast<const char*>(v);
        if (name == "xdg:schema") {
            if (value != kSchema.name) return false;
            continue;
        }
        if (name == "server" && value == key.server) {
            ++matched;
        } else if (name == "user" && value == key.user) {
            ++matched;
        } else if (name == "kind" && !key.kind.empty() && value == key.kind) {
            ++matched;
        } else {
            return false;
        }
    }
    return matched == (key.kind.empty() ? 2u : 3u);
}

// secret_service_unlock_sync, cancelled after `timeoutMs`: a prompt nobody answers must not hold
// the caller for ever.
int UnlockWithin(SecretService* service, GList* objects, int timeoutMs, GError** error) {
    if (!objects) return 0;
    Owned<GObject, UnrefObject> cancel(G_OBJECT(g_cancellable_new()));
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread timer([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done; }))
            g_cancellable_cancel(G_CANCELLABLE(cancel.p));
    });
    const int n =
        secret_service_unlock_sync(service, objects, G_CANCELLABLE(cancel.p), nullptr, error);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    timer.join();
    return n;
}

class Session {
  public:
    Session() {
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        Owned<GError, FreeError> e(error);
        if (!service_) {
            error_ = Why("Secret Service not reachable", error);
            return;
        }
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service_), kTimeoutMs);
    }
    ~Session() {
        for (SecretItem* i : items_) g_object_unref(i);
        if (service_) g_object_unref(service_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return service_ != nullptr; }
    const std::string& error() const { return error_; }
    SecretService* service() const { return service_; }

    // The items of exactly this key; false (with error()) when the search fails.
    bool Search(const Key& key, bool loadSecrets) {
        Owned<GHashTable, UnrefTable> attrs(Attributes(key));
        GError* error = nullptr;
        int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        // No schema in the search: a keyring locked since it was loaded matches only the
        // attributes it keeps hashed, and the schema name is not one of them. SameKey checks the
        // schema of what it can see.
        GList* found = secret_service_search_sync(
            service_, nullptr, attrs.p, static_cast<SecretSearchFlags>(flags), nullptr, &error);
        Owned<GError, FreeError> e(error);
        if (error) {
            g_list_free_full(found, g_object_unref);
            error_ = Why("keyring search failed", error);
            return false;
        }
        for (GList* l = found; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (SameKey(item, key)) {
                items_.push_back(item);
            } else {
                g_object_unref(item);
            }
        }
        g_list_free(found);
        return true;
    }
    const std::vector<SecretItem*>& items() const { return items_; }
    bool AnyLocked() const {
        for (SecretItem* i : items_)
            if (secret_item_get_locked(i)) return true;
        return false;
    }
    // Asks the Secret Service to unlock the locked items found, which prompts the user; true when
    // it unlocked any. Asked once a process: a user who dismissed the prompt is not asked again at
    // every lookup, and the caller tells them the keyring is locked.
    bool UnlockFound() {
        GList* locked = nullptr;
        for (SecretItem* i : items_)
            if (secret_item_get_locked(i)) locked = g_list_append(locked, i);
        const bool unlocked = Unlock(locked);
        g_list_free(locked);
        return unlocked;
    }
    // The same for a collection a new item goes into.
    bool UnlockCollection(SecretCollection* collection) {
        GList* one = g_list_append(nullptr, collection);
        const bool unlocked = Unlock(one);
        g_list_free(one);
        return unlocked;
    }
    void set_error(std::string e) { error_ = std::move(e); }

  private:
    bool Unlock(GList* objects) {
        static std::atomic<bool> asked{false};
        if (!objects || asked.exchange(true)) return false;
        GError* error = nullptr;
        const int unlocked = UnlockWithin(service_, objects, kPromptTimeoutMs, &error);
        Owned<GError, FreeError> e(error);
        return unlocked > 0;
    }

    SecretService* service_ = nullptr;
    std::vector<SecretItem*> items_;
    std::string error_;
};

Status Fail(std::string* out, const std::string& why) {
    if (out) *out = why;
    return Status::Unavailable;
}

}  // namespace

Lookup FindPassword(const Key& key) {
    Lookup r;
    if (!ValidText(key.server) || !ValidText(key.user) || !ValidText(key.kind)) {
        r.error = "server, user or kind is not valid text";
        return r;
    }
    Session s;
    if (!s.ok() || !s.Search(key, true)) {
        r.error = s.error();
        return r;
    }
    if (s.items().empty()) {
        r.status = Status::NotFound;
        return r;
    }
    if (s.AnyLocked() && s.UnlockFound()) return FindPassword(key);
    if (s.AnyLocked()) {
        r.error = "the keyring is locked";
        return r;
    }
    SecretItem* newest = s.items().front();
    for (SecretItem* i : s.items())
        if (secret_item_get_modified(i) > secret_item_get_modified(newest)) newest = i;
    Owned<SecretValue, UnrefValue> value(secret_item_get_secret(newest));
    if (!value.p) {
        r.error = "the password could not be read";
        return r;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.p, &length);
    r.status = Status::Ok;
    r.password.assign(data ? data : "", data ? length : 0);
    return r;
}

Status StorePassword(const Key& key, std::string_view password, std::string* error) {
    if (!ValidText(key.server) || !ValidText(key.user) || !ValidText(key.kind))
        return Fail(error, "server, user or kind is not valid text");
    Session s;
    if (!s.ok() || !s.Search(key, false)) return Fail(error, s.error());
    if (s.AnyLocked() && s.UnlockFound()) return StorePassword(key, password, error);
    if (s.AnyLocked()) return Fail(error, "the keyring is locked");

    GError* err = nullptr;
    Owned<GObject, UnrefObject> collection(G_OBJECT(secret_collection_for_alias_sync(
        s.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err)));
    Owned<GError, FreeError> e1(err);
    if (!collection.p) return Fail(error, Why("no default keyring", err));
    auto* coll = SECRET_COLLECTION(collection.p);
    if (secret_collection_get_locked(coll) && s.UnlockCollection(coll))
        return StorePassword(key, password, error);
    if (secret_collection_get_locked(coll)) return Fail(error, "the keyring is locked");

    // Create first, then drop the old items: a failed store leaves the old password in place.
    Owned<GHashTable, UnrefTable> attrs(Attributes(key));
    Owned<SecretValue, UnrefValue> value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    std::string label = "Telvaro: " + key.user + "@" + key.server;
    if (!key.kind.empty()) label += " (" + key.kind + ")";
    err = nullptr;
    Owned<GObject, UnrefObject> created(G_OBJECT(secret_item_create_sync(
        coll, &kSchema, attrs.p, label.c_str(), value.p, SECRET_ITEM_CREATE_NONE, nullptr, &err)));
    Owned<GError, FreeError> e2(err);
    if (!created.p) return Fail(error, Why("the password could not be stored", err));

    for (SecretItem* old : s.items()) {
        GError* derr = nullptr;
        if (!secret_item_delete_sync(old, nullptr, &derr)) {
            Owned<GError, FreeError> e3(derr);
            // The new item is in place, and a lookup reads the newest item.
            if (error) *error = Why("an old item could not be removed", derr);
        }
    }
    return Status::Ok;
}

Status DeletePassword(const Key& key, std::string* error) {
    if (!ValidText(key.server) || !ValidText(key.user) || !ValidText(key.kind))
        return Fail(error, "server, user or kind is not valid text");
    Session s;
    if (!s.ok() || !s.Search(key, false)) return Fail(error, s.error());
    if (s.items().empty()) return Status::NotFound;
    if (s.AnyLocked() && s.UnlockFound()) return DeletePassword(key, error);
    if (s.AnyLocked()) return Fail(error, "the keyring is locked");
    for (SecretItem* item : s.items()) {
        GError* err = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &err)) {
            Owned<GError, FreeError> e(err);
            return Fail(error, Why("the password could not be removed", err));
        }
    }
    return Status::Ok;
}

}  // namespace telvaro::keychain
