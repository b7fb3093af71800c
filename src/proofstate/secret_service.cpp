// The desktop Secret Service through libsecret. GLib stays inside this file.
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/sync.h"
#include "proofstate/credentials.h"

namespace talmo::proofstate {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(2);
// Long enough for a person to answer an unlock prompt of the keyring.
constexpr auto kCallLimit = std::chrono::seconds(60);

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "network.talmo.NativeProof",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// A GCancellable that is cancelled when `limit` passes, so no GLib call can hang the command.
class TimedCancellable {
 public:
  explicit TimedCancellable(std::chrono::nanoseconds limit)
      : cancellable_(g_cancellable_new()),
        ctx_(base::Context::WithTimeout(base::Context::Background(), limit)) {
    GCancellable* c = cancellable_.get();
    callback_ = ctx_.OnDone([c] { g_cancellable_cancel(c); });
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
    g_error_free(err);
  }
  return base::Error(std::move(text), base::ErrorKind::kIO);
}

// True when the session bus answers and the Secret Service is running or can be started.
bool SecretServiceReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;
  TimedCancellable cancel(kProbeLimit);
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(), &err));
  if (!bus) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  auto ask = [&](const char* method, GVariant* args, const GVariantType* reply_type) -> GVariant* {
    GError* call_err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, cancel.get(), &call_err);
    if (call_err != nullptr) g_error_free(call_err);
    return reply;
  };
  bool found = false;
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned != FALSE;
    g_variant_unref(r);
  }
  if (!found) {
    if (GVariant* r = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      g_variant_get(r, "(as)", &it);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
      }
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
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
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             cancel.get(), &err, "entry", name.c_str(), nullptr);
    if (!ok) return base::Fail(FromGError(err, "store"));
    return {};
  }

  base::Result<std::optional<std::string>> Get(std::string_view entry) override {
    const std::string name(entry);
    TimedCancellable cancel(kCallLimit);
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(Schema(), cancel.get(), &err, "entry", name.c_str(), nullptr);
    if (err != nullptr) return base::Fail(FromGError(err, "lookup"));
    if (value != nullptr) {
      std::string out(value);
      secret_password_free(value);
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
