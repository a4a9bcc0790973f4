/*
 * Stores secrets in the desktop's Secret Service through libsecret's blocking calls, finding items
 * by their service and account attributes. Each operation connects first, then searches or
 * creates, and returns a SecretStatus to which library errors are reduced. Reading, updating and
 * adding report a locked item or keyring to the caller and do not ask to unlock it. A bus-level
 * failure also drops libsecret's cached connection, so the next operation starts afresh. Small
 * owner types release the GLib objects on each early return.
 */
#include "platform/secrets/SecretBackend.h"

#include <libsecret/secret.h>

#include <memory>

namespace tovi {

namespace {

// The attribute names must match those set in itemAttributes() and accounts(). With
// SECRET_SCHEMA_NONE the schema name takes part in matching too, so changing the name or the
// attributes would make items already stored impossible to find. The null entry ends the attribute
// list.
const SecretSchema *schema() {
    static const SecretSchema s = {
        "app.tovi.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct GErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, ObjectUnref>;

// Owns both the list and a reference to each item in it. Item pointers taken from the list are
// borrowed and valid only while this object lives; an empty list is a null pointer and is fine to
// free.
struct ItemList {
    GList *list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
    GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    ~Attributes() { g_hash_table_unref(table); }
    void set(const char *key, const QString &value) {
        // The table frees its keys and values, so it must be given copies. The UTF-8 buffer is
        // also a temporary that is gone after this statement.
        g_hash_table_insert(table, g_strdup(key), g_strdup(value.toUtf8().constData()));
    }
};

// Error codes are unique only within their domain, so the domain is compared first. The choice of
// unavailable has a side effect in failWith(): it is the one status that resets the connection.
SecretStatus statusOf(const GError *e) {
    if (e->domain == SECRET_ERROR) {
        switch (e->code) {
        case SECRET_ERROR_IS_LOCKED: return SecretStatus::locked;
        case SECRET_ERROR_NO_SUCH_OBJECT: return SecretStatus::notFound;
        default: return SecretStatus::failed;
        }
    }
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
            return SecretStatus::denied;
        default:
            return SecretStatus::unavailable;
        }
    }
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
        // The calls in this backend pass no cancellable, so a cancellation comes from elsewhere
        // and is reported as a refusal.
        case G_IO_ERROR_CANCELLED:
        case G_IO_ERROR_PERMISSION_DENIED:
            return SecretStatus::denied;
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_DBUS_ERROR:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_BROKEN_PIPE:
            return SecretStatus::unavailable;
        default:
            return SecretStatus::failed;
        }
    }
    return SecretStatus::failed;
}

// Drops the process-wide service proxy after a bus-level failure, so that the
// next call connects afresh (a daemon started later is found).
SecretStatus failWith(GError *raw) {
    // Takes ownership of the error, which must not be null; callers check that first and must not
    // use it afterwards.
    ErrorPtr e(raw);
    const SecretStatus st = statusOf(e.get());
    if (st == SecretStatus::unavailable)
        secret_service_disconnect();
    return st;
}

struct Service {
    GObj<SecretService> service;
    SecretStatus status = SecretStatus::success;
};

// The status explains a null service and is success otherwise. Opening the session here prepares
// the channel over which secrets are transferred.
Service connect() {
    GError *err = nullptr;
    SecretService *s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!s)
        return {nullptr, err ? failWith(err) : SecretStatus::unavailable};
    return {GObj<SecretService>(s), SecretStatus::success};
}

// Items of (service, account) without unlocking anything; locked ones are
// returned too, so the caller can tell "locked" from "missing".
SecretStatus search(SecretService *svc, const Attributes &attrs, SecretSearchFlags flags, ItemList &out) {
    GError *err = nullptr;
    // Without SECRET_SEARCH_ALL libsecret returns at most one match, which would leave remove()
    // and accounts() incomplete. The result goes straight into the caller's list, which then frees
    // it.
    out.list = secret_service_search_sync(svc, schema(), attrs.table, SecretSearchFlags(SECRET_SEARCH_ALL | flags),
                                          nullptr, &err);
    if (err)
        return failWith(err);
    return SecretStatus::success;
}

Attributes itemAttributes(const QString &service, const QString &account) {
    Attributes a;
    a.set("service", service);
    a.set("account", account);
    return a;
}

} // namespace

SecretRead LibsecretBackend::read(const QString &service, const QString &account) {
    Service s = connect();
    if (!s.service)
        return {s.status, std::nullopt};
    ItemList items;
    // Loading the secrets with the search is what lets secret_item_get_secret() below return a
    // value, as it does not fetch one itself.
    const SecretStatus st = search(s.service.get(), itemAttributes(service, account), SECRET_SEARCH_LOAD_SECRETS, items);
    if (st != SecretStatus::success)
        return {st, std::nullopt};
    if (!items.list)
        return {SecretStatus::notFound, std::nullopt};
    auto *item = static_cast<SecretItem *>(items.list->data);
    // Must come before the secret is fetched: a locked item has no loaded secret and would
    // otherwise be reported as failed.
    if (secret_item_get_locked(item))
        return {SecretStatus::locked, std::nullopt};
    SecretValue *value = secret_item_get_secret(item);
    if (!value)
        return {SecretStatus::failed, std::nullopt};
    gsize len = 0;
    const gchar *bytes = secret_value_get(value, &len);
    // Copied before the unref, because the bytes belong to the value. The explicit length keeps
    // zero bytes inside a secret.
    QByteArray data(bytes, qsizetype(len));
    secret_value_unref(value);
    return {SecretStatus::success, data};
}

// Changes an existing item only. A missing one gives notFound, which leaves it to the caller to
// use add(). If several items match, the first is changed.
SecretStatus LibsecretBackend::update(const QString &service, const QString &account, const QByteArray &data) {
    Service s = connect();
    if (!s.service)
        return s.status;
    ItemList items;
    const SecretStatus st = search(s.service.get(), itemAttributes(service, account), SECRET_SEARCH_NONE, items);
    if (st != SecretStatus::success)
        return st;
    if (!items.list)
        return SecretStatus::notFound;
    auto *item = static_cast<SecretItem *>(items.list->data);
    if (secret_item_get_locked(item))
        return SecretStatus::locked;
    SecretValue *value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
    GError *err = nullptr;
    const gboolean ok = secret_item_set_secret_sync(item, value, nullptr, &err);
    // Released before the result is checked, so the success and failure paths both free it.
    secret_value_unref(value);
    if (!ok)
        return err ? failWith(err) : SecretStatus::failed;
    return SecretStatus::success;
}

SecretStatus LibsecretBackend::add(const QString &service, const QString &account, const QByteArray &data) {
    Service s = connect();
    if (!s.service)
        return s.status;
    GError *err = nullptr;
    SecretCollection *raw = secret_collection_for_alias_sync(s.service.get(), SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &err);
    // The error is tested before the pointer, since a null collection without an error has its own
    // meaning: no default keyring is set.
    if (err)
        return failWith(err);
    // Without a default keyring, creating one would need an interactive prompt.
    if (!raw)
        return SecretStatus::unavailable;
    GObj<SecretCollection> collection(raw);
    if (secret_collection_get_locked(collection.get()))
        return SecretStatus::locked;
    const Attributes attrs = itemAttributes(service, account);
    SecretValue *value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
    // The label is for display in keyring tools; lookups go by the attributes.
    const QByteArray label = (service + QStringLiteral(" ") + account).toUtf8();
    // With the replace flag an item having the same attributes is overwritten, so add() on an
    // existing account does not create a duplicate.
    SecretItem *item = secret_item_create_sync(collection.get(), schema(), attrs.table, label.constData(), value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
    secret_value_unref(value);
    if (!item)
        return err ? failWith(err) : SecretStatus::failed;
    g_object_unref(item);
    return SecretStatus::success;
}

SecretStatus LibsecretBackend::remove(const QString &service, const QString &account) {
    Service s = connect();
    if (!s.service)
        return s.status;
    ItemList items;
    const SecretStatus st = search(s.service.get(), itemAttributes(service, account), SECRET_SEARCH_NONE, items);
    if (st != SecretStatus::success)
        return st;
    if (!items.list)
        return SecretStatus::notFound;
    // Deletes every match, so no duplicate is left for a later read() to find. The first failure
    // ends the loop, and items deleted before it stay deleted.
    for (GList *l = items.list; l; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        GError *err = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &err))
            return err ? failWith(err) : SecretStatus::failed;
    }
    return SecretStatus::success;
}

SecretAccountList LibsecretBackend::accounts(const QString &service) {
    Service s = connect();
    if (!s.service)
        return {s.status, {}};
    Attributes attrs;
    // Leaving out the account attribute makes the search match all accounts of the service.
    // Secrets are not loaded, and locked items are listed too because their attributes can be read
    // without unlocking. No match is a success with an empty list.
    attrs.set("service", service);
    ItemList items;
    const SecretStatus st = search(s.service.get(), attrs, SECRET_SEARCH_NONE, items);
    if (st != SecretStatus::success)
        return {st, {}};
    QStringList out;
    for (GList *l = items.list; l; l = l->next) {
        // Returns a table that the caller must release; the account name is copied out before the
        // unref below.
        GHashTable *a = secret_item_get_attributes(static_cast<SecretItem *>(l->data));
        if (!a)
            continue;
        if (const auto *acc = static_cast<const char *>(g_hash_table_lookup(a, "account")))
            out << QString::fromUtf8(acc);
        g_hash_table_unref(a);
    }
    return {SecretStatus::success, out};
}

} // namespace tovi
