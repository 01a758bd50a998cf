// The keychain on the freedesktop.org Secret Service (GNOME Keyring,
// KeePassXC, KWallet), through libsecret. Built as a module that is loaded
// only when this keychain is used, so that programs answering from the file
// keychain never load libsecret or GLib's D-Bus code.
//
// Every call runs libsecret's asynchronous API on a main context of our own
// with a deadline: a bus that accepts but never answers, or an unlock prompt
// nobody answers, must not hang the caller. A bus is never auto-launched.
// SecretItem from a D-Bus path is part of libsecret's "unstable" API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_module.h"
#include "platform/model/plist_value.h"
#include "platform/model/utf8.h"
#include "platform/system/log.h"

namespace moletrail {

namespace {

// How long a call may take: the service's first answer, ordinary calls, and
// calls that may show the user an unlock prompt.
constexpr guint kConnectMs = 3000;
constexpr guint kCallMs = 10000;
constexpr guint kPromptMs = 120000;
// After a cancellation, how long to wait for the call to wind up.
constexpr guint kCancelGraceMs = 2000;
// A call that may prompt and has not answered after this long is probably
// waiting for the user: they are told so.
constexpr guint kPromptNoticeMs = 2000;

const SecretSchema kGenericSchema = {"com.quillmoor.moletrail.GenericPassword",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"access", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

const SecretSchema kInternetSchema = {"com.quillmoor.moletrail.InternetPassword",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"path", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                          {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"authentication_type", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"security_domain", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"access", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

template <class T>
struct GObjectDeleter {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct HashTableDeleter {
    void operator()(GHashTable* table) const {
        if (table) g_hash_table_unref(table);
    }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableDeleter>;

HashTablePtr newAttributes() {
    return HashTablePtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void setAttribute(GHashTable* attributes, const char* key, const std::string& value) {
    g_hash_table_replace(attributes, g_strdup(key), g_strdup(value.c_str()));
}

const SecretSchema& schemaFor(ItemClass itemClass) {
    return itemClass == ItemClass::kGenericPassword ? kGenericSchema : kInternetSchema;
}

HashTablePtr identifyingAttributes(const ItemQuery& query) {
    HashTablePtr attributes = newAttributes();
    setAttribute(attributes.get(), "account", query.account);
    if (query.itemClass == ItemClass::kGenericPassword) {
        setAttribute(attributes.get(), "service", query.service);
    } else {
        setAttribute(attributes.get(), "server", query.server);
        setAttribute(attributes.get(), "path", query.path);
        setAttribute(attributes.get(), "port", std::to_string(query.port));
        setAttribute(attributes.get(), "protocol", fourCharText(query.protocol));
        setAttribute(attributes.get(), "authentication_type",
                     fourCharText(query.authenticationType));
        setAttribute(attributes.get(), "security_domain", query.securityDomain);
    }
    return attributes;
}

std::string accessText(const Access& access) {
    PlistPtr node = plistFromValue(accessToValue(access));
    return node ? xmlPlist(node.get()) : std::string();
}

// Whether the service's error says that the item is not there (deleted by
// another program since it was found) rather than that the call failed.
bool isNoSuchItem(const GError* error) {
    return error && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD));
}

// The state of one asynchronous call. Left allocated when a call is
// abandoned, since its callback may still run later.
struct PendingCall {
    GAsyncResult* result = nullptr;
};

void onCallReady(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean onDeadline(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

gboolean onLongWait(gpointer secondsLeft) {
    userNotice(
        "the keyring has not answered yet: it may be waiting for you to unlock it, or to "
        "allow access, in its own window (waiting up to " +
        std::to_string(GPOINTER_TO_UINT(secondsLeft)) + " s)");
    return G_SOURCE_REMOVE;
}

// The Secret Service keeps a secret as text: a provider may replace bytes
// that are not UTF-8 (KeePassXC stores U+FFFD), so such a secret is refused
// instead of changed without a word.
bool storableSecret(std::span<const std::uint8_t> secret) {
    return isValidUtf8(
        std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
}
constexpr const char* kServiceLeft = "the Secret Service left the session bus";
constexpr const char* kNotStorable =
    "the Secret Service keeps secrets as text; a secret that is not valid UTF-8 is not stored";

void noDBusTimeout(gpointer proxy) {
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), G_MAXINT);
}

class SecretServiceKeychain : public Keychain {
  public:
    SecretServiceKeychain() : context_(g_main_context_new()) {}
    ~SecretServiceKeychain() override {
        if (ownerWatch_) g_bus_unwatch_name(ownerWatch_);
    }
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    // Connects to the service; false when it does not answer in time.
    bool connect() {
        GAsyncResult* result =
            run(kConnectMs, [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
            });
        if (!result) return false;
        GError* error = nullptr;
        service_.reset(secret_service_get_finish(result, &error));
        g_object_unref(result);
        if (error) g_error_free(error);
        // Our own deadlines bound every call; D-Bus's default (25 s) would
        // end a call while the service shows its unlock prompt.
        if (!service_) return false;
        noDBusTimeout(service_.get());
        watchOwner();
        return true;
    }

    std::string name() const override { return "secret-service"; }

  protected:
    // A search that failed is a failure, never "not found": an add that
    // took it for "not found" would make a second item.
    KeychainResult<ItemReference> doFind(const ItemQuery& query) override {
        const Operation operation(*this);
        Search found = search(query);
        if (!found.item) return KeychainResult<ItemReference>::failure(found.status);
        return KeychainResult<ItemReference>::success(referenceOf(found.item.get()));
    }

    KeychainResult<ItemReference> doAdd(const ItemQuery& query,
                                        std::span<const std::uint8_t> secret) override {
        const Operation operation(*this);
        using Result = KeychainResult<ItemReference>;
        if (!storableSecret(secret)) return Result::failure(failed(kNotStorable));
        Search existing = search(query);
        if (existing.item) return Result::failure(KeychainStatus::kDuplicateItem);
        if (existing.status != KeychainStatus::kItemNotFound) {
            return Result::failure(existing.status);
        }
        GObjectPtr<SecretCollection> collection = defaultCollection();
        if (!collection) {
            if (gaveUp_) return Result::failure(KeychainStatus::kNotAvailable);
            return Result::failure(failed(
                "the Secret Service has no default collection and no \"login\" collection to "
                "store the item in; create a keyring named \"login\" in the desktop keyring "
                "application, or choose --keychain file",
                KeychainStatus::kNotAvailable));
        }
        HashTablePtr attributes = identifyingAttributes(query);
        setAttribute(attributes.get(), "access", accessText(initialAccessForNewItem()));
        const std::string label =
            query.itemClass == ItemClass::kGenericPassword ? query.service : query.server;
        SecretValue* value = newValue(secret);
        GAsyncResult* result =
            run(kPromptMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_create(collection.get(), &schemaFor(query.itemClass), attributes.get(),
                                   label.c_str(), value, SECRET_ITEM_CREATE_NONE, c, cb, d);
            });
        secret_value_unref(value);
        if (!result) return Result::failure(KeychainStatus::kNotAvailable);
        GError* error = nullptr;
        GObjectPtr<SecretItem> item(secret_item_create_finish(result, &error));
        g_object_unref(result);
        if (!item) return Result::failure(failed("store the item", error));
        return Result::success(referenceOf(item.get()));
    }

    KeychainResult<SecureBytes> doReadData(const ItemReference& reference) override {
        const Operation operation(*this);
        using Result = KeychainResult<SecureBytes>;
        ItemLookup found = itemFor(reference);
        if (!found.item) return Result::failure(found.status);
        GObjectPtr<SecretItem>& item = found.item;
        if (secret_item_get_locked(item.get())) {
            return Result::failure(failed("read the secret: the desktop keyring is locked",
                                          KeychainStatus::kNotAvailable));
        }
        GAsyncResult* result =
            run(kPromptMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_load_secret(item.get(), c, cb, d);
            });
        if (!result) return Result::failure(KeychainStatus::kNotAvailable);
        GError* error = nullptr;
        const gboolean loaded = secret_item_load_secret_finish(item.get(), result, &error);
        g_object_unref(result);
        if (!loaded) return Result::failure(failed("read the secret", error));
        SecretValue* value = secret_item_get_secret(item.get());
        if (!value) return Result::failure(failed("read the secret: the service sent none"));
        gsize length = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
        SecureBytes secret(data, data + length);
        secret_value_unref(value);
        return Result::success(std::move(secret));
    }

    KeychainStatus doModifyData(const ItemReference& reference,
                                std::span<const std::uint8_t> secret) override {
        const Operation operation(*this);
        if (!storableSecret(secret)) return failed(kNotStorable);
        ItemLookup found = itemFor(reference);
        if (!found.item) return found.status;
        SecretItem* item = found.item.get();
        SecretValue* value = newValue(secret);
        GAsyncResult* result =
            run(kPromptMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_set_secret(item, value, c, cb, d);
            });
        secret_value_unref(value);
        if (!result) return KeychainStatus::kNotAvailable;
        GError* error = nullptr;
        const gboolean done = secret_item_set_secret_finish(item, result, &error);
        g_object_unref(result);
        return done ? KeychainStatus::kSuccess : failed("change the secret", error);
    }

    KeychainStatus doModifyAttribute(const ItemReference& reference, ItemAttribute attribute,
                                     std::string_view value) override {
        const Operation operation(*this);
        ItemLookup found = itemFor(reference);
        if (!found.item) return found.status;
        SecretItem* item = found.item.get();
        if (attribute == ItemAttribute::kLabel) {
            const std::string label(value);
            GAsyncResult* result =
                run(kCallMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                    secret_item_set_label(item, label.c_str(), c, cb, d);
                });
            if (!result) return KeychainStatus::kNotAvailable;
            GError* error = nullptr;
            const gboolean done = secret_item_set_label_finish(item, result, &error);
            g_object_unref(result);
            return done ? KeychainStatus::kSuccess : failed("change the label", error);
        }
        return setItemAttribute(item,
                                attribute == ItemAttribute::kComment ? "comment" : "description",
                                std::string(value));
    }

    KeychainStatus doDeleteItem(const ItemReference& reference) override {
        const Operation operation(*this);
        ItemLookup found = itemFor(reference);
        if (!found.item) return found.status;
        SecretItem* item = found.item.get();
        GAsyncResult* result =
            run(kPromptMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_delete(item, c, cb, d);
            });
        if (!result) return KeychainStatus::kNotAvailable;
        GError* error = nullptr;
        const gboolean done = secret_item_delete_finish(item, result, &error);
        g_object_unref(result);
        if (done) return KeychainStatus::kSuccess;
        if (isNoSuchItem(error)) {
            g_error_free(error);
            return KeychainStatus::kItemNotFound;
        }
        return failed("delete the item", error);
    }

    KeychainResult<Access> doCopyAccess(const ItemReference& reference) override {
        const Operation operation(*this);
        using Result = KeychainResult<Access>;
        ItemLookup found = itemFor(reference);
        if (!found.item) return Result::failure(found.status);
        HashTablePtr attributes(secret_item_get_attributes(found.item.get()));
        const auto* text =
            static_cast<const char*>(g_hash_table_lookup(attributes.get(), "access"));
        if (!text || !*text) {
            // An item another program made: one decrypting entry with an
            // empty application list.
            AclEntry entry;
            entry.authorizations = {std::string(kAuthorizationDecrypt)};
            entry.applications.emplace();
            return Result::success(Access{{std::move(entry)}});
        }
        const std::string_view view(text);
        PlistPtr node =
            parsePlist(std::span(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()));
        const auto value = node ? valueFromPlist(node.get()) : std::nullopt;
        auto access = value ? accessFromValue(*value) : std::nullopt;
        if (!access) {
            return Result::failure(
                failed("the item's access list (its \"access\" attribute) cannot be read",
                       KeychainStatus::kDamaged));
        }
        return Result::success(std::move(*access));
    }

    KeychainStatus doSetAccess(const ItemReference& reference, const Access& access) override {
        const Operation operation(*this);
        ItemLookup found = itemFor(reference);
        if (!found.item) return found.status;
        return setItemAttribute(found.item.get(), "access", accessText(access));
    }

  private:
    struct Search {
        KeychainStatus status = KeychainStatus::kItemNotFound;
        GObjectPtr<SecretItem> item;  // the first unlocked match
        bool lockedMatch = false;     // a match that stayed locked
    };
    struct ItemLookup {
        KeychainStatus status = KeychainStatus::kItemNotFound;
        GObjectPtr<SecretItem> item;
    };

    // Says why the call in progress fails, in the log too; frees `error`.
    KeychainStatus failed(const char* what, GError* error) {
        std::string reason = std::string("the Secret Service could not ") + what + ": " +
                             (error ? error->message : "no reason given");
        if (error) g_error_free(error);
        return failed(reason);
    }
    KeychainStatus failed(const std::string& reason,
                          KeychainStatus status = KeychainStatus::kFailed) {
        setProblem(reason);
        std::string line = reason;
        line[0] = static_cast<char>(g_ascii_toupper(line[0]));
        logError(line);
        return status;
    }

    // After a call that ran out of time, or the service's departure, the
    // service is not asked again in this run; each later call says why.
    void stopAsking(const std::string& reason) {
        if (!gaveUp_ && !serviceGone_)
            logError(std::string(1, static_cast<char>(g_ascii_toupper(reason[0]))) +
                     reason.substr(1));
        gaveUp_ = true;
        gaveUpReason_ = reason;
        setProblem(reason);
    }

    // When the service leaves the bus (it ended, or its bus did), libsecret
    // may never finish the call in flight: 0.20 drops it with a GLib critical
    // ("g_task_return_error: assertion 'error != NULL' failed", or
    // "secret_service_load_collections: assertion 'paths != NULL' failed"
    // for the next call). Without this watch the caller would wait for the
    // call's whole bound, two minutes for one that may prompt. The watch
    // reports on our context, so it is seen while a call runs.
    void watchOwner() {
        g_main_context_push_thread_default(context_.get());
        ownerWatch_ = g_bus_watch_name_on_connection(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())),
            g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get())), G_BUS_NAME_WATCHER_FLAGS_NONE,
            nullptr, onServiceVanished, this, nullptr);
        g_main_context_pop_thread_default(context_.get());
    }

    static void onServiceVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* keychain = static_cast<SecretServiceKeychain*>(data);
        if (!keychain->serviceGone_) logError("The Secret Service left the session bus");
        keychain->serviceGone_ = true;
        if (keychain->callInFlight_) g_cancellable_cancel(keychain->callInFlight_);
    }

    // One deadline for a whole operation of the interface, however many
    // calls it makes: the longest of its calls' bounds, from its start.
    class Operation {
      public:
        explicit Operation(SecretServiceKeychain& keychain) : keychain_(keychain) {
            if (keychain_.depth_++ == 0) {
                keychain_.operationEnd_ = g_get_monotonic_time() + gint64{kPromptMs} * 1000;
            }
        }
        ~Operation() { --keychain_.depth_; }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

      private:
        SecretServiceKeychain& keychain_;
    };

    // Starts a call through `start(cancellable, callback, data)` and runs our
    // context until it completes, its bound passes or the operation's
    // deadline does. The result, or null. After a call that ran out of time
    // no other is made: the service is not asked again, and again, while the
    // user is kept waiting.
    GAsyncResult* run(
        guint boundMs,
        const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start) {
        if (gaveUp_) {
            setProblem(gaveUpReason_);
            return nullptr;
        }
        // A departure reported since the last call ends this one before it
        // starts.
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        if (serviceGone_) {
            stopAsking(kServiceLeft);
            return nullptr;
        }
        const gint64 left = depth_ > 0 ? (operationEnd_ - g_get_monotonic_time()) / 1000 : boundMs;
        if (left <= 0) {
            stopAsking("the Secret Service did not finish in time");
            return nullptr;
        }
        const guint timeoutMs = std::min<guint>(boundMs, static_cast<guint>(left));
        g_main_context_push_thread_default(context_.get());
        auto* call = new PendingCall;
        GCancellable* cancellable = g_cancellable_new();
        callInFlight_ = cancellable;
        start(cancellable, onCallReady, call);
        GSource* deadline = g_timeout_source_new(timeoutMs);
        g_source_set_callback(deadline, onDeadline, cancellable, nullptr);
        g_source_attach(deadline, context_.get());
        GSource* notice = nullptr;
        if (boundMs == kPromptMs && timeoutMs > kPromptNoticeMs) {
            notice = g_timeout_source_new(kPromptNoticeMs);
            g_source_set_callback(notice, onLongWait,
                                  GUINT_TO_POINTER((timeoutMs - kPromptNoticeMs) / 1000), nullptr);
            g_source_attach(notice, context_.get());
        }
        while (!call->result && !g_cancellable_is_cancelled(cancellable)) {
            g_main_context_iteration(context_.get(), TRUE);
        }
        // A cancelled call normally completes at once; give it a short grace.
        const gint64 giveUp = g_get_monotonic_time() + kCancelGraceMs * 1000;
        while (!call->result && g_get_monotonic_time() < giveUp) {
            g_main_context_iteration(context_.get(), FALSE);
            g_usleep(1000);
        }
        callInFlight_ = nullptr;
        const bool timedOut = g_cancellable_is_cancelled(cancellable);
        g_source_destroy(deadline);
        g_source_unref(deadline);
        if (notice) {
            g_source_destroy(notice);
            g_source_unref(notice);
        }
        g_main_context_pop_thread_default(context_.get());
        GAsyncResult* result = call->result;
        if (result) {
            delete call;
        }  // else the call is abandoned with its state
        g_object_unref(cancellable);
        if (timedOut) {
            stopAsking(serviceGone_ ? kServiceLeft : "the Secret Service did not answer in time");
            if (result) g_object_unref(result);
            return nullptr;
        }
        return result;
    }

    static SecretValue* newValue(std::span<const std::uint8_t> secret) {
        return secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                static_cast<gssize>(secret.size()), "text/plain");
    }

    static ItemReference referenceOf(SecretItem* item) {
        return ItemReference{g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))};
    }

    // The unlocked item matching `query`, unlocking it (which may prompt).
    // kItemNotFound only when the service answered that there is none; a
    // match that stays locked is kNotAvailable, with the reason.
    Search search(const ItemQuery& query) {
        HashTablePtr attributes = identifyingAttributes(query);
        GAsyncResult* result =
            run(kPromptMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_service_search(service_.get(), &schemaFor(query.itemClass), attributes.get(),
                                      SECRET_SEARCH_UNLOCK, c, cb, d);
            });
        Search found;
        if (!result) {
            found.status = KeychainStatus::kNotAvailable;
            return found;
        }
        GError* error = nullptr;
        GList* items = secret_service_search_finish(service_.get(), result, &error);
        g_object_unref(result);
        if (error) {
            found.status = failed("search the keyring", error);
            return found;
        }
        for (GList* i = items; i; i = i->next) {
            auto* item = SECRET_ITEM(i->data);
            if (secret_item_get_locked(item)) {
                found.lockedMatch = true;
            } else if (!found.item) {
                found.item.reset(SECRET_ITEM(g_object_ref(item)));
                noDBusTimeout(item);
            }
        }
        g_list_free_full(items, g_object_unref);
        if (found.item) {
            found.status = KeychainStatus::kSuccess;
        } else if (found.lockedMatch) {
            found.status = failed("unlock the item: the desktop keyring stays locked",
                                  KeychainStatus::kNotAvailable);
        }
        return found;
    }

    // The item at a reference; kItemNotFound when the service says there
    // is no such object (another program deleted it).
    ItemLookup itemFor(const ItemReference& reference) {
        GAsyncResult* result =
            run(kCallMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_new_for_dbus_path(service_.get(), reference.id.c_str(),
                                              SECRET_ITEM_NONE, c, cb, d);
            });
        ItemLookup found;
        if (!result) {
            found.status = KeychainStatus::kNotAvailable;
            return found;
        }
        GError* error = nullptr;
        found.item.reset(secret_item_new_for_dbus_path_finish(result, &error));
        g_object_unref(result);
        if (found.item) {
            noDBusTimeout(found.item.get());
            found.status = KeychainStatus::kSuccess;
        } else if (error && !isNoSuchItem(error)) {
            found.status = failed("open the item", error);
        } else if (error) {
            g_error_free(error);
        }
        return found;
    }

    // The collection new items go to: the one of the "default" alias; when
    // no collection carries that alias (a keyring set up without one), the
    // "login" collection, else the first unlocked lasting one, so that an
    // item to remember is not lost for want of an alias.
    GObjectPtr<SecretCollection> defaultCollection() {
        GAsyncResult* result =
            run(kPromptMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_collection_for_alias(service_.get(), SECRET_COLLECTION_DEFAULT,
                                            SECRET_COLLECTION_NONE, c, cb, d);
            });
        if (!result) return nullptr;
        GObjectPtr<SecretCollection> collection(
            secret_collection_for_alias_finish(result, nullptr));
        g_object_unref(result);
        if (collection) {
            noDBusTimeout(collection.get());
            return collection;
        }
        return fallbackCollection();
    }

    GObjectPtr<SecretCollection> fallbackCollection() {
        GAsyncResult* result =
            run(kCallMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_service_load_collections(service_.get(), c, cb, d);
            });
        if (!result) return nullptr;
        const bool loaded = secret_service_load_collections_finish(service_.get(), result, nullptr);
        g_object_unref(result);
        if (!loaded) return nullptr;
        GList* collections = secret_service_get_collections(service_.get());
        SecretCollection* chosen = nullptr;
        for (GList* at = collections; at; at = at->next) {
            auto* candidate = static_cast<SecretCollection*>(at->data);
            if (secret_collection_get_locked(candidate)) continue;
            const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(candidate));
            // The session collection ends with the session: a remembered
            // secret would be gone at the next login, without a word.
            if (!path || g_str_has_suffix(path, "/collection/session")) continue;
            const bool login = g_str_has_suffix(path, "/collection/login");
            if (!chosen || login) chosen = candidate;
            if (login) break;
        }
        GObjectPtr<SecretCollection> found(chosen ? SECRET_COLLECTION(g_object_ref(chosen))
                                                  : nullptr);
        g_list_free_full(collections, g_object_unref);
        if (found) {
            logNotice(std::string("The Secret Service has no default collection; using ") +
                      g_dbus_proxy_get_object_path(G_DBUS_PROXY(found.get())));
        }
        return found;
    }

    KeychainStatus setItemAttribute(SecretItem* item, const char* key, const std::string& value) {
        HashTablePtr current(secret_item_get_attributes(item));
        const auto* schemaName =
            static_cast<const char*>(g_hash_table_lookup(current.get(), "xdg:schema"));
        const SecretSchema& schema =
            schemaName && std::string_view(schemaName) == kGenericSchema.name ? kGenericSchema
                                                                              : kInternetSchema;
        HashTablePtr attributes = newAttributes();
        GHashTableIter iter;
        gpointer k = nullptr;
        gpointer v = nullptr;
        g_hash_table_iter_init(&iter, current.get());
        while (g_hash_table_iter_next(&iter, &k, &v)) {
            // Only the schema's own attributes go back: providers add theirs
            // (xdg:schema; KeePassXC's Title, UserName, URL, Notes, Path,
            // Uuid), and libsecret refuses a set that does not fit the schema.
            if (!inSchema(schema, static_cast<const char*>(k))) continue;
            setAttribute(attributes.get(), static_cast<const char*>(k),
                         static_cast<const char*>(v));
        }
        setAttribute(attributes.get(), key, value);
        GAsyncResult* result =
            run(kCallMs, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_set_attributes(item, &schema, attributes.get(), c, cb, d);
            });
        if (!result) return KeychainStatus::kNotAvailable;
        GError* error = nullptr;
        const gboolean done = secret_item_set_attributes_finish(item, result, &error);
        g_object_unref(result);
        return done ? KeychainStatus::kSuccess : failed("change the item's attributes", error);
    }

    static bool inSchema(const SecretSchema& schema, const char* name) {
        for (const SecretSchemaAttribute& attribute : schema.attributes) {
            if (!attribute.name) return false;
            if (std::string_view(attribute.name) == name) return true;
        }
        return false;
    }

    struct ContextDeleter {
        void operator()(GMainContext* context) const { g_main_context_unref(context); }
    };
    std::unique_ptr<GMainContext, ContextDeleter> context_;
    GObjectPtr<SecretService> service_;
    int depth_ = 0;
    gint64 operationEnd_ = 0;
    bool gaveUp_ = false;
    std::string gaveUpReason_;
    guint ownerWatch_ = 0;
    bool serviceGone_ = false;
    GCancellable* callInFlight_ = nullptr;  // cancelled when the service leaves the bus
};

// The session bus address, without ever auto-launching a bus: the
// environment's, or the per-user bus socket of a systemd session.
bool haveSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    return true;
}

}  // namespace

}  // namespace moletrail

namespace {

// A connected keychain, or null when there is no session bus or the Secret
// Service does not answer in time.
moletrail::Keychain* openSecretService() {
    if (!moletrail::haveSessionBus()) return nullptr;
    auto keychain = std::make_unique<moletrail::SecretServiceKeychain>();
    if (!keychain->connect()) return nullptr;
    return keychain.release();
}

const moletrail::SecretServiceModule kModule{
    moletrail::moduleHead<moletrail::SecretServiceModule>(),
    openSecretService,
};

}  // namespace

MOLETRAIL_MODULE_EXPORT(kModule)
