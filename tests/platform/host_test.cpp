/*
 * Checks how the user data and cache folders follow from environment variables, and that lowering
 * a thread's priority touches that thread alone. The folder tests change the real process
 * environment through a scope guard, which puts the earlier values back when the scope ends.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/host_dirs.h"
#include "platform/thread.h"

namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. An unset
    // variable leaves old_ without a value, so the destructor can tell it from one set to an empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostDirs, UserDataFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/data/xdg", "/home/p", "/data/xdg"},
      {"relative/xdg", "/home/p", "/home/p/.local/share"},  // relative values are ignored
      {"", "/home/p", "/home/p/.local/share"},
      {nullptr, "/home/q", "/home/q/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(platform_user_data_dir().string(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  const auto from_user_db = platform_user_data_dir();  // from the user database
  if (!from_user_db.empty()) {
    EXPECT_EQ(from_user_db.filename(), "share");
  }
}

TEST(HostDirs, UserCacheFolder) {
  ScopedEnv home("HOME", "/home/p");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/p");
    EXPECT_EQ(platform_user_cache_dir().string(), "/var/cache/p");
  }
  ScopedEnv xdg("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(platform_user_cache_dir().string(), "/home/p/.cache");
}

TEST(Thread, PriorityIsPerThread) {
  // -1 is also a valid nice value, so only errno, cleared first, reveals a failed call.
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  int seen = before;
  std::thread([&] {
    ASSERT_TRUE(platform_thread_set_priority(ThreadPriority::BelowNormal));
    seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }).join();
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
