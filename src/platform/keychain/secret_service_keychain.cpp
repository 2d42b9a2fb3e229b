/*
 * Turns libsecret's asynchronous calls into blocking ones with a time limit. Each operation makes
 * a `Call`, starts the request inside `run`, which turns a private main context until the callback
 * has stored the result, and then passes that result to the matching finish function. If no
 * callback came even after cancelling, the `Call` is deliberately left allocated and a time-out is
 * reported. GLib errors are sorted into the two failure kinds on the way out.
 */
#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace kestro::keychain {

namespace {

const SecretSchema* generic_password_schema() {
  // Static, because the pointer is handed to calls that go on after this function returns. The
  // null name ends the attribute list. The schema name takes part in matching, so changing it
  // would hide items already stored.
  static const SecretSchema schema = {"kestro.desktop.GenericPassword",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
  return &schema;
}

// One asynchronous call: started on a private main context, finished by its callback.
struct Call {
  // A context of its own keeps `run` from dispatching unrelated sources of the calling thread.
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  bool done = false;

  ~Call() {
    if (result != nullptr) g_object_unref(result);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }

  static void on_done(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    // The result is only lent for the length of the callback, so a reference is taken for the
    // later finish call; the destructor drops it.
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    call->done = true;
  }
};

Error to_error(GError* error, std::string_view operation) {
  // D-Bus errors and I/O errors count as a keyring that cannot be reached. A cancellation is also
  // an I/O error but comes from our own deadline, so it is left out and becomes `Access`, like
  // errors of other domains.
  const bool no_service = error->domain == G_DBUS_ERROR ||
                          (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED);
  // The text is copied before the error that owns it is freed.
  std::string message = std::string(operation) + ": " + error->message;
  g_error_free(error);
  return keychain_error(no_service ? KeychainFailure::Address : KeychainFailure::Access,
                        std::move(message));
}

// Runs `start` on a private context and waits for its callback, cancelling at the deadline.
// Answers false when the call did not finish even after the cancellation.
template <class Start>
bool run(Call& call, std::chrono::milliseconds timeout, Start&& start) {
  // Must come before `start`: GLib delivers a callback to the context that was the thread's
  // default when the call began. Otherwise the loop below would turn a context on which nothing
  // arrives.
  g_main_context_push_thread_default(call.context);
  start();
  // Monotonic time is in microseconds, so 10 s, held as 10000 ms, becomes 10000000; changes of the
  // wall clock do not move the deadline.
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  while (!call.done && g_get_monotonic_time() < deadline) {
    // The iteration does not block, so the deadline is checked about every millisecond even when
    // no event comes.
    g_main_context_iteration(call.context, FALSE);
    if (!call.done) g_usleep(1000);
  }
  if (!call.done) {
    g_cancellable_cancel(call.cancellable);
    // One second for the cancelled call to report back. If it does, the answer is true and the
    // finish function supplies the outcome, usually a cancellation error, or the real result if
    // that arrived first.
    const gint64 grace = g_get_monotonic_time() + 1000 * 1000;
    while (!call.done && g_get_monotonic_time() < grace) {
      g_main_context_iteration(call.context, FALSE);
      if (!call.done) g_usleep(1000);
    }
  }
  g_main_context_pop_thread_default(call.context);
  return call.done;
}

Error timed_out(std::string_view operation) {
  return keychain_error(KeychainFailure::Access,
                        std::string(operation) + ": the keyring did not answer in time");
}

// A call whose callback never came must outlive its function: libsecret still holds it.
void abandon(std::unique_ptr<Call>& call) { (void)call.release(); }

}  // namespace

Result<std::optional<std::string>> SecretServiceKeychain::get_password(std::string_view service,
                                                                       std::string_view account) {
  // Owned copies, because a `string_view` need not end in a null byte as the C interface requires.
  const std::string s(service), a(account);
  auto call = std::make_unique<Call>();
  Call* c = call.get();
  if (!run(*call, timeout_, [&] {
        // The closing null ends the variable list of attribute names and values.
        secret_password_lookup(generic_password_schema(), c->cancellable, &Call::on_done, c,
                               "service", s.c_str(), "account", a.c_str(), nullptr);
      })) {
    // Must come before the return, or the `unique_ptr` would free memory that a late callback
    // writes to.
    abandon(call);
    return fail(timed_out("Keychain lookup"));
  }
  GError* error = nullptr;
  gchar* password = secret_password_lookup_finish(call->result, &error);
  if (error != nullptr) return fail(to_error(error, "Keychain lookup"));
  // Null without an error means that no item matched.
  if (password == nullptr) return std::optional<std::string>();
  std::string out(password);
  secret_password_free(password);
  return std::optional<std::string>(std::move(out));
}

Status SecretServiceKeychain::set_password(std::string_view service, std::string_view account,
                                           std::string_view password) {
  const std::string s(service), a(account), p(password);
  // The label is for display; lookups go by the attributes. Service "mail" and account "ann" give
  // "mail ann".
  const std::string label = s + " " + a;
  auto call = std::make_unique<Call>();
  Call* c = call.get();
  if (!run(*call, timeout_, [&] {
        secret_password_store(generic_password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              p.c_str(), c->cancellable, &Call::on_done, c, "service", s.c_str(),
                              "account", a.c_str(), nullptr);
      })) {
    abandon(call);
    return fail(timed_out("Keychain store"));
  }
  GError* error = nullptr;
  if (!secret_password_store_finish(call->result, &error)) {
    // A failure without error details still has to be reported, and `to_error` cannot take null.
    if (error == nullptr) return fail(keychain_error(KeychainFailure::Access, "Keychain store"));
    return fail(to_error(error, "Keychain store"));
  }
  return ok();
}

Status SecretServiceKeychain::delete_password(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  auto call = std::make_unique<Call>();
  Call* c = call.get();
  if (!run(*call, timeout_, [&] {
        secret_password_clear(generic_password_schema(), c->cancellable, &Call::on_done, c,
                              "service", s.c_str(), "account", a.c_str(), nullptr);
      })) {
    abandon(call);
    return fail(timed_out("Keychain delete"));
  }
  GError* error = nullptr;
  // False without an error means there was no such item: not a failure.
  (void)secret_password_clear_finish(call->result, &error);
  // Only the error decides the outcome, since the return value cannot tell a missing item from a
  // failure.
  if (error != nullptr) return fail(to_error(error, "Keychain delete"));
  return ok();
}

}  // namespace kestro::keychain
