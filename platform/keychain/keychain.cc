#include "platform/keychain/keychain.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "build_settings/bundle_identifier.h"
#include "core/base/thread.h"

namespace brindlex::keychain {

namespace {

// A Secret Service proxy whose prompts always fail. libsecret runs a prompt
// whenever the service asks for one (to unlock a collection, to create one,
// sometimes to delete); a prompt waits for the user, which must never happen
// under the callers' locks. The refusal comes back as an error of this
// domain.
GQuark PromptRefusedQuark() { return g_quark_from_static_string("brindlex-keychain-prompt-refused"); }

constexpr char kPromptRefused[] = "the Secret Service asked for a prompt, which this application never shows";
char prompt_task_tag;

struct NoPromptService {
  SecretService parent;
};

struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(NoPromptService, no_prompt_service, SECRET_TYPE_SERVICE)

GVariant* RefusePromptSync(SecretService* /*self*/, SecretPrompt* /*prompt*/, GCancellable* /*cancellable*/,
                           const GVariantType* /*return_type*/, GError** error) {
  g_set_error_literal(error, PromptRefusedQuark(), 1, kPromptRefused);
  return nullptr;
}

void RefusePromptAsync(SecretService* self, SecretPrompt* /*prompt*/, const GVariantType* /*return_type*/,
                       GCancellable* /*cancellable*/, GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, &prompt_task_tag, PromptRefusedQuark(), 1, kPromptRefused);
}

GVariant* RefusePromptFinish(SecretService* /*self*/, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_service_init(NoPromptService* /*self*/) {}

void no_prompt_service_class_init(NoPromptServiceClass* klass) {
  SecretServiceClass* service_class = &klass->parent_class;
  service_class->prompt_sync = RefusePromptSync;
  service_class->prompt_async = RefusePromptAsync;
  service_class->prompt_finish = RefusePromptFinish;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

const SecretSchema& Schema() {
  // Only the two attributes identify an item, as a generic password's service
  // and account do; items stored under another schema name still match.
  static const SecretSchema schema = {
      .name = Service().c_str(),
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return schema;
}

// The attributes of key's item. The table borrows key's text.
AttributesPtr Attributes(const std::string& key) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(Service().c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(key.c_str()));
  return AttributesPtr(table);
}

int32_t StatusOf(const GError& error) {
  if (error.domain == PromptRefusedQuark()) return kStatusInteractionNotAllowed;
  if (error.domain == SECRET_ERROR) {
    if (error.code == SECRET_ERROR_IS_LOCKED) return kStatusInteractionNotAllowed;
    // The item went away between the search and the call.
    if (error.code == SECRET_ERROR_NO_SUCH_OBJECT) return kStatusItemNotFound;
    return kStatusIO;
  }
  if (error.domain == G_IO_ERROR) {
    // Only the deadline cancels a call.
    if (error.code == G_IO_ERROR_CANCELLED || error.code == G_IO_ERROR_TIMED_OUT) return kStatusTimedOut;
    if (error.code == G_IO_ERROR_CLOSED) return kStatusNotAvailable;
    return kStatusIO;
  }
  if (error.domain == G_DBUS_ERROR) {
    switch (error.code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return kStatusNotAvailable;
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_REPLY:
        return kStatusTimedOut;
      default:
        return kStatusIO;
    }
  }
  return kStatusIO;
}

// The service proxy, opened once with its session and kept for the process;
// dropped after a failure that may mean the service went away, so that the
// next call opens a new one (a restarted service knows nothing of the old
// session). The mutex is held while the service opens, so that calls racing
// to open it open it once.
std::mutex& ServiceMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
SecretService* cached_service = nullptr;  // guarded by ServiceMutex(); a strong reference

// A new reference to the service, or null with *status set.
GObjectPtr<SecretService> AcquireService(GCancellable* cancellable, int32_t* status) {
  std::lock_guard lock(ServiceMutex());
  if (cached_service == nullptr) {
    GError* raw = nullptr;
    SecretService* opened = secret_service_open_sync(no_prompt_service_get_type(), nullptr,
                                                     SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
    if (opened == nullptr) {
      ErrorPtr error(raw);
      const int32_t mapped = error ? StatusOf(*error) : kStatusNotAvailable;
      *status = mapped == kStatusTimedOut ? kStatusTimedOut : kStatusNotAvailable;
      return nullptr;
    }
    cached_service = opened;
  }
  return GObjectPtr<SecretService>(static_cast<SecretService*>(g_object_ref(cached_service)));
}

// The status of a failed call on service; forgets the service when the
// failure may mean it is gone.
int32_t Failed(SecretService* service, GError* raw) {
  ErrorPtr error(raw);
  const int32_t status = error ? StatusOf(*error) : kStatusIO;
  if (status == kStatusNotAvailable || status == kStatusIO) {
    std::lock_guard lock(ServiceMutex());
    if (cached_service == service) {
      g_object_unref(cached_service);
      cached_service = nullptr;
    }
  }
  return status;
}

int32_t ReadItem(GCancellable* cancellable, const std::string& key, char** data) {
  int32_t status = kStatusSuccess;
  GObjectPtr<SecretService> service = AcquireService(cancellable, &status);
  if (!service) return status;
  AttributesPtr attributes = Attributes(key);
  GError* error = nullptr;
  // Without SECRET_SEARCH_UNLOCK a locked item is found but not unlocked.
  ItemList items(secret_service_search_sync(service.get(), &Schema(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS,
                                            cancellable, &error));
  if (error != nullptr) return Failed(service.get(), error);
  if (!items) return kStatusSuccess;
  SecretItem* item = SECRET_ITEM(items->data);
  if (secret_item_get_locked(item)) return kStatusInteractionNotAllowed;
  SecretValuePtr secret(secret_item_get_secret(item));
  if (!secret) return kStatusDecode;
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret.get(), &length);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return kStatusAllocate;
  if (length > 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  *data = copy;
  return kStatusSuccess;
}

int32_t SaveItem(GCancellable* cancellable, const std::string& key, const std::string& value) {
  int32_t status = kStatusSuccess;
  GObjectPtr<SecretService> service = AcquireService(cancellable, &status);
  if (!service) return status;
  AttributesPtr attributes = Attributes(key);
  SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* error = nullptr;
  ItemList items(
      secret_service_search_sync(service.get(), &Schema(), attributes.get(), SECRET_SEARCH_NONE, cancellable, &error));
  if (error != nullptr) return Failed(service.get(), error);
  if (items) {
    SecretItem* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) return kStatusInteractionNotAllowed;
    if (secret_item_set_secret_sync(item, secret.get(), cancellable, &error)) return kStatusSuccess;
    status = Failed(service.get(), error);
    if (status != kStatusItemNotFound) return status;
    error = nullptr;
  }
  // No item: add one to the default collection, which must be unlocked
  // already (unlocking it would need the user).
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error));
  if (error != nullptr) return Failed(service.get(), error);
  if (!collection) return kStatusNoDefaultKeychain;
  if (secret_collection_get_locked(collection.get())) return kStatusInteractionNotAllowed;
  GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), &Schema(), attributes.get(),
                                                         Service().c_str(), secret.get(),
                                                         SECRET_ITEM_CREATE_REPLACE, cancellable, &error));
  if (error != nullptr) return Failed(service.get(), error);
  return created ? kStatusSuccess : kStatusIO;
}

int32_t DeleteItems(GCancellable* cancellable, const std::string& key) {
  int32_t status = kStatusSuccess;
  GObjectPtr<SecretService> service = AcquireService(cancellable, &status);
  if (!service) return status;
  AttributesPtr attributes = Attributes(key);
  GError* error = nullptr;
  ItemList items(
      secret_service_search_sync(service.get(), &Schema(), attributes.get(), SECRET_SEARCH_ALL, cancellable, &error));
  if (error != nullptr) return Failed(service.get(), error);
  // All or nothing: a locked item refuses the whole delete.
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data))) return kStatusInteractionNotAllowed;
  }
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_delete_sync(SECRET_ITEM(node->data), cancellable, &error)) continue;
    status = Failed(service.get(), error);
    error = nullptr;
    if (status != kStatusItemNotFound) return status;
  }
  return kStatusSuccess;
}

// One call's meeting point between its caller and the thread that runs it.
struct Call {
  Call() : cancellable(g_cancellable_new()) {}
  ~Call() {
    std::free(data);
    g_object_unref(cancellable);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* const cancellable;
  // mu guards done, status and data.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int32_t status = kStatusIO;
  char* data = nullptr;
};

using Operation = std::function<int32_t(GCancellable*, char** data)>;

// Runs op on a thread of its own and waits for it at most kCallBudget. A call
// past its budget is cancelled and left to finish alone: neither the session
// bus nor the service can then hold the caller any longer.
int32_t RunBounded(Operation op, char** data) {
  auto call = std::make_shared<Call>();
  try {
    StartNamedThread("keychain.call", [call, op = std::move(op)] {
      char* out = nullptr;
      const int32_t status = op(call->cancellable, &out);
      std::lock_guard lock(call->mu);
      call->status = status;
      call->data = out;
      call->done = true;
      call->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return kStatusIO;
  }
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, kCallBudget, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancellable);
    return kStatusTimedOut;
  }
  if (data != nullptr) {
    *data = call->data;
    call->data = nullptr;
  }
  return call->status;
}

bool ValidKey(const char* key) { return key != nullptr && g_utf8_validate(key, -1, nullptr); }

}  // namespace

const std::string& Service() {
  static const auto* service = new std::string(std::string(kBundleIdentifier) + ".refresh");
  return *service;
}

int32_t desktop_read(const char* key, char** data) {
  if (data == nullptr) return kStatusParam;
  *data = nullptr;
  if (!ValidKey(key)) return kStatusParam;
  return RunBounded([account = std::string(key)](GCancellable* cancellable,
                                                 char** out) { return ReadItem(cancellable, account, out); },
                    data);
}

int32_t desktop_save(const char* key, const char* value) {
  if (!ValidKey(key) || value == nullptr) return kStatusParam;
  return RunBounded([account = std::string(key), secret = std::string(value)](GCancellable* cancellable, char**) {
    return SaveItem(cancellable, account, secret);
  },
                    nullptr);
}

int32_t desktop_delete(const char* key) {
  if (!ValidKey(key)) return kStatusParam;
  return RunBounded(
      [account = std::string(key)](GCancellable* cancellable, char**) { return DeleteItems(cancellable, account); },
      nullptr);
}

}  // namespace brindlex::keychain
