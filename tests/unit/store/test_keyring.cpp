// The master key against a real Secret Service: a gnome-keyring daemon that the test starts, stops and locks on a
// private session bus (keyring_session.sh). A keyring that errs, is locked or is not there must never get the key
// replaced: every sealed value would open as empty for good.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/secret.h"
#include "tmpdir.h"

extern char** environ;

using namespace zf;
namespace fs = std::filesystem;

namespace {

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* private_bus = std::getenv("ZF_PRIVATE_BUS");
    if (!private_bus || std::string_view(private_bus) != "1")
      GTEST_SKIP() << "runs only on the private session bus of keyring_session.sh, never on the desktop's";
    for (auto* d : {"data", "runtime"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    start_daemon();
  }

  void TearDown() override {
    if (pid_ > 0) stop_daemon();
  }

  // The daemon reads the keyring password on standard input and comes up with the login keyring unlocked.
  void start_daemon() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (auto& [k, v] : {std::pair<std::string, fs::path>{"HOME", dir_.path}, {"XDG_DATA_HOME", dir_ / "data"},
                         {"XDG_CONFIG_HOME", dir_ / "data"}, {"XDG_RUNTIME_DIR", dir_ / "runtime"}})
      env_text.push_back(k + "=" + v.string());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--unlock"),
                    const_cast<char*>("--components=secrets"), const_cast<char*>("--foreground"), nullptr};
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ASSERT_EQ(rc, 0) << "gnome-keyring-daemon did not start";
    const std::string password = "keyring-password";
    ASSERT_EQ(::write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
    ::close(in[1]);
    wait_for_service(true);
  }

  void stop_daemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    wait_for_service(false);
  }

  // Locks every collection, as a screen lock or a session without a keyring login leaves them.
  void lock_all() {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
    ASSERT_TRUE(svc) << (err ? err->message : "");
    GList* cols = secret_service_get_collections(svc);
    EXPECT_GT(secret_service_lock_sync(svc, cols, nullptr, nullptr, &err), 0) << (err ? err->message : "");
    if (err) g_error_free(err);
    g_list_free_full(cols, g_object_unref);
    g_object_unref(svc);
    secret_service_disconnect();
  }

  // Waits until the daemon owns (or has left) the Secret Service name on the bus.
  static void wait_for_service(bool present) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    bool now = !present;
    for (int i = 0; i < 1000 && now != present; ++i) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean has = false;
      if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
      }
      now = has;
      if (now != present) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_object_unref(bus);
    ASSERT_EQ(now, present) << "the keyring daemon did not " << (present ? "come up" : "go away");
  }

  TmpDir dir_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(Keyring, KeyKeptThereOutlastsEveryFault) {
  const fs::path key = dir_ / "keys" / "master.key";
  fs::path note = key;
  note += ".in-keyring";

  // First use with an empty keyring and no key file: the key is made and kept in the keyring.
  const std::string sealed = platform::make_secret_box(key, true)->seal("golden");
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(note));
  EXPECT_EQ(platform::make_secret_box(key, true)->open(sealed), "golden");

  std::optional<ScopedEnv> no_bus;
  struct Fault {
    const char* name;
    std::function<void()> spoil, mend;
  } faults[] = {
      {"collections locked", [&] { lock_all(); }, [&] { stop_daemon(), start_daemon(); }},
      {"daemon stopped", [&] { stop_daemon(); }, [&] { start_daemon(); }},
      {"no session bus", [&] { no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt); }, [&] { no_bus.reset(); }},
  };
  for (auto& f : faults) {
    f.spoil();
    auto box = platform::make_secret_box(key, true);
    try {
      box->open(sealed);
      ADD_FAILURE() << f.name << ": opened without its key";
    } catch (const platform::KeyStoreUnavailable& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("Хранилище ключей недоступно — ")) << e.what();
    }
    EXPECT_THROW(box->seal("x"), platform::KeyStoreUnavailable) << f.name;
    EXPECT_FALSE(fs::exists(key)) << f.name << ": a second key was made";

    // The keyring answers again: the same box tries again and the old key is still the key.
    f.mend();
    EXPECT_EQ(box->open(sealed), "golden") << f.name;
  }
}
