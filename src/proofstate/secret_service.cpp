// The desktop Secret Service through libsecret. GLib stays inside this file, and libsecret (with
// GLib, GIO and their own dependencies) is loaded only when a credential is stored or read:
// linked in, those libraries cost every run of the program several milliseconds of start-up,
// which a coding CLI pays before each tool call through the hook guard.
#include "base/dynlib.h"
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "proofstate/credentials.h"

namespace talmo::proofstate {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(2);
// Long enough for a person to answer an unlock prompt of the keyring.
constexpr auto kCallLimit = std::chrono::seconds(60);

// The library functions this file calls, looked up once from the loaded library.
struct Lib {
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_dbus_connection_new_for_address_sync) bus_new;
  decltype(&::g_dbus_connection_call_sync) bus_call;
  decltype(&::g_dbus_connection_close_sync) bus_close;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_variant_iter_loop) variant_iter_loop;
  decltype(&::g_variant_iter_free) variant_iter_free;
  decltype(&::secret_password_store_sync) store;
  decltype(&::secret_password_lookup_sync) lookup;
  decltype(&::secret_password_free) password_free;
};

// The library, or null when it is not installed (then the file store serves). Never unloaded:
// GLib keeps threads and types that outlive any one call.
const Lib* LoadLib() {
  static Lib lib;
  static const Lib* loaded = [] () -> const Lib* {
    static base::SharedLibrary so("libsecret-1.so.0");
    auto sym = [&](auto& fn, const char* name) { so.Bind(fn, name); };
    sym(lib.cancellable_new, "g_cancellable_new");
    sym(lib.cancellable_cancel, "g_cancellable_cancel");
    sym(lib.object_unref, "g_object_unref");
    sym(lib.error_free, "g_error_free");
    sym(lib.bus_new, "g_dbus_connection_new_for_address_sync");
    sym(lib.bus_call, "g_dbus_connection_call_sync");
    sym(lib.bus_close, "g_dbus_connection_close_sync");
    sym(lib.variant_new, "g_variant_new");
    sym(lib.variant_get, "g_variant_get");
    sym(lib.variant_unref, "g_variant_unref");
    sym(lib.variant_iter_loop, "g_variant_iter_loop");
    sym(lib.variant_iter_free, "g_variant_iter_free");
    sym(lib.store, "secret_password_store_sync");
    sym(lib.lookup, "secret_password_lookup_sync");
    sym(lib.password_free, "secret_password_free");
    return so.ok() ? &lib : nullptr;
  }();
  return loaded;
}

// GLib's checked variant-type macro calls into the library; the plain cast is the same type.
const GVariantType* VariantType(const char* type_string) {
  return reinterpret_cast<const GVariantType*>(type_string);
}

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "network.talmo.NativeProof",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

struct ObjectUnref {
  void operator()(gpointer p) const { LoadLib()->object_unref(p); }
};

// A GCancellable that is cancelled when `limit` passes, so no GLib call can hang the command.
class TimedCancellable {
 public:
  explicit TimedCancellable(std::chrono::nanoseconds limit)
      : cancellable_(LoadLib()->cancellable_new()),
        ctx_(base::Context::WithTimeout(base::Context::Background(), limit)) {
    GCancellable* c = cancellable_.get();
    callback_ = ctx_.OnDone([c] { LoadLib()->cancellable_cancel(c); });
  }
  ~TimedCancellable() {
    ctx_.RemoveCallback(callback_);
    ctx_.Cancel();
  }
  TimedCancellable(const TimedCancellable&) = delete;
  TimedCancellable& operator=(const TimedCancellable&) = delete;
  GCancellable* get() const { return cancellable_.get(); }

 private:
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  base::Context ctx_;
  uint64_t callback_ = 0;
};

base::Error FromGError(GError* err, std::string_view what) {
  std::string text = std::string("secret service: ") + std::string(what);
  if (err != nullptr) {
    text += ": ";
    text += err->message;
    LoadLib()->error_free(err);
  }
  return base::Error(std::move(text), base::ErrorKind::kIO);
}

// True when the session bus answers and the Secret Service is running or can be started.
bool SecretServiceReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;
  const Lib* lib = LoadLib();
  if (lib == nullptr) return false;
  TimedCancellable cancel(kProbeLimit);
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(lib->bus_new(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(), &err));
  if (!bus) {
    if (err != nullptr) lib->error_free(err);
    return false;
  }
  auto ask = [&](const char* method, GVariant* args, const GVariantType* reply_type) -> GVariant* {
    GError* call_err = nullptr;
    GVariant* reply = lib->bus_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, cancel.get(), &call_err);
    if (call_err != nullptr) lib->error_free(call_err);
    return reply;
  };
  bool found = false;
  if (GVariant* r = ask("NameHasOwner", lib->variant_new("(s)", "org.freedesktop.secrets"), VariantType("(b)"))) {
    gboolean owned = FALSE;
    lib->variant_get(r, "(b)", &owned);
    found = owned != FALSE;
    lib->variant_unref(r);
  }
  if (!found) {
    if (GVariant* r = ask("ListActivatableNames", nullptr, VariantType("(as)"))) {
      GVariantIter* it = nullptr;
      lib->variant_get(r, "(as)", &it);
      const gchar* name = nullptr;
      while (lib->variant_iter_loop(it, "&s", &name)) {
        if (name != nullptr && std::strcmp(name, "org.freedesktop.secrets") == 0) found = true;
      }
      lib->variant_iter_free(it);
      lib->variant_unref(r);
    }
  }
  lib->bus_close(bus.get(), nullptr, nullptr);
  return found;
}

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::filesystem::path fallback_dir) {
    if (!fallback_dir.empty()) fallback_ = NewFileCredentialStore(std::move(fallback_dir));
  }
  std::string Provider() const override { return "linux-secret-service"; }

  base::Result<void> Put(std::string_view entry, std::string_view secret) override {
    const std::string name(entry);
    const std::string value(secret);
    const std::string label = "talmo: " + name;
    TimedCancellable cancel(kCallLimit);
    GError* err = nullptr;
    gboolean ok = LoadLib()->store(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             cancel.get(), &err, "entry", name.c_str(), nullptr);
    if (!ok) return base::Fail(FromGError(err, "store"));
    return {};
  }

  base::Result<std::optional<std::string>> Get(std::string_view entry) override {
    const std::string name(entry);
    TimedCancellable cancel(kCallLimit);
    GError* err = nullptr;
    gchar* value = LoadLib()->lookup(Schema(), cancel.get(), &err, "entry", name.c_str(), nullptr);
    if (err != nullptr) return base::Fail(FromGError(err, "lookup"));
    if (value != nullptr) {
      std::string out(value);
      LoadLib()->password_free(value);
      return std::optional<std::string>(std::move(out));
    }
    if (fallback_) return fallback_->Get(entry);
    return std::optional<std::string>();
  }

 private:
  std::shared_ptr<CredentialStore> fallback_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewSecretServiceCredentialStore(std::filesystem::path fallback_dir) {
  if (!SecretServiceReachable()) return nullptr;
  return std::make_shared<SecretServiceStore>(std::move(fallback_dir));
}

}  // namespace talmo::proofstate
