/*
 * Checks how settings are derived from environment variables: the state folder, list values, the
 * fields of a direct client and the switch for local addresses. Each case first puts its variables
 * in place through an EnvGuard, then calls the function under test, and the guard's destructor
 * puts the former values back when the scope ends. The environment belongs to the whole process,
 * so these cases must not run beside threads that read or change it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace fenra::config {
namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Undone newest first: if one name was set twice, its first entry holds the value from before
    // the test and has to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied at once, since a later setenv or unsetenv may invalidate the pointer
    // from getenv. nullopt records "was unset", which is restored differently from an empty
    // string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The launcher's core folder is the default for every program, so fenra-bridge and the launcher
// share one authority and one consent; ZARN_STATE_DIR overrides it for both.
TEST(Config, StateDirFromEnvironmentThenTheLaunchersCoreFolder) {
  struct Case {
    std::optional<std::string> stateDir, localAppData, xdgData, home;
    std::string want;
  };
  // An empty variable counts as unset, so the third case falls through to LOCALAPPDATA. A relative
  // path is accepted in ZARN_STATE_DIR but skipped in XDG_DATA_HOME, where HOME is used instead. A
  // trailing slash on HOME must not be doubled.
  const Case cases[] = {
      {"/srv/zarn", "/data", "/xdg", "/home/u", "/srv/zarn"},
      {"relative/state", std::nullopt, std::nullopt, std::nullopt, "relative/state"},
      {"", "/data", "/xdg", "/home/u", "/data/Fenra Browser/core"},
      {std::nullopt, "", "/xdg", "/home/u", "/xdg/Fenra Browser/core"},
      {std::nullopt, std::nullopt, "relative/xdg", "/home/u",
       "/home/u/.local/share/Fenra Browser/core"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u/",
       "/home/u/.local/share/Fenra Browser/core"},
      {std::nullopt, std::nullopt, "", "/", "/.local/share/Fenra Browser/core"},
  };
  for (const auto& c : cases) {
    // A guard per case, so that no variable of one row reaches the next.
    EnvGuard env;
    env.set("ZARN_STATE_DIR", c.stateDir);
    env.set("LOCALAPPDATA", c.localAppData);
    env.set("XDG_DATA_HOME", c.xdgData);
    // The cache folder is where the state used to be; with nothing there it plays no part.
    env.set("XDG_CACHE_HOME", "/nonexistent/cache");
    env.set("HOME", c.home);
    EXPECT_EQ(ResolveStateDir(), c.want)
        << c.stateDir.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(Config, OrListKeepsAGivenListElseSplitsTheVariable) {
  struct Case {
    std::vector<std::string> list;
    std::optional<std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"https://given"}, "https://a,https://b", {"https://given"}},
      {{}, "https://a,https://b", {"https://a", "https://b"}},
      {{}, " https://b ,\t, ,https://a\n,", {"https://b", "https://a"}},
      {{}, ",,,", {}},
      {{}, "", {}},
      {{}, std::nullopt, {}},
      {{}, "https://a,https://a", {"https://a", "https://a"}},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("FENRA_TEST_LIST", c.env);
    EXPECT_EQ(orList(c.list, "FENRA_TEST_LIST"), c.want) << c.env.value_or("<unset>");
  }
}

TEST(Config, DirectFromEnvFillsOnlyTheThreeFields) {
  {
    EnvGuard env;
    env.set("ZARN_STATE_DIR", "/tmp/state");
    env.set("ZARN_CHAIN_RPC_URLS", "https://one, https://two");
    env.set("ZARN_CHAIN_ZONE_REGISTRY", "  0xABCDEF  ");
    const Client c = DirectFromEnv();
    EXPECT_EQ(c.StateDir, "/tmp/state");
    EXPECT_EQ(c.ZarnChainRPCs, (std::vector<std::string>{"https://one", "https://two"}));
    EXPECT_EQ(c.ZarnZoneRegistry, "  0xABCDEF  ");  // unchanged, spaces and case kept
    // Two URLs were given, yet the count stays 0: it is not derived from the list.
    EXPECT_EQ(c.ZarnChainMinAgree, 0);
  }
  {
    EnvGuard env;
    // With the other folder variables unset, only HOME can decide the result, whatever the machine
    // running the test has set.
    env.set("ZARN_STATE_DIR", std::nullopt);
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_CACHE_HOME", std::nullopt);
    env.set("HOME", "/home/someone");
    env.set("ZARN_CHAIN_RPC_URLS", std::nullopt);
    env.set("ZARN_CHAIN_ZONE_REGISTRY", std::nullopt);
    const Client c = DirectFromEnv();
    EXPECT_EQ(c.StateDir, "/home/someone/.local/share/Fenra Browser/core");
    EXPECT_TRUE(c.ZarnChainRPCs.empty());
    EXPECT_TRUE(c.ZarnZoneRegistry.empty());
  }
}

// Only the exact value 1 lets the bridge dial local addresses: a typo or a "false" must not.
TEST(Config, LocalAddressesOnlyWithExactlyOne) {
  // " 1" and "1 " show that the value is not trimmed, "11" that a matching prefix is not enough.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},     {std::nullopt, false}, {"", false},   {"0", false},
      {"true", false}, {" 1", false},         {"1 ", false}, {"11", false},
  };
  for (const auto& [value, want] : cases) {
    EnvGuard env;
    env.set("ZARN_ALLOW_LOCAL_ADDRESSES", value);
    EXPECT_EQ(localAddressesAllowed(), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace fenra::config
