/*
 * Checks how the launcher picks its interface language and its data folder from environment
 * variables. Each test walks a table whose rows give the variables and the expected answer. An
 * EnvScope inside the loop applies one row and puts the process's own values back before the next,
 * so no row sees what another one set.
 */
#include "launcher/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace fenra::launcher::platform {
namespace {

// Sets environment variables for one scope and puts the old values back afterwards.
class EnvScope {
 public:
  explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // nullopt records a variable that was absent, so the destructor removes it again instead of
      // leaving it empty. The copy comes before set, which may invalidate getenv's pointer.
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      set(name, value);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

constexpr std::nullopt_t unset = std::nullopt;

TEST(UiLang, FirstSetLocaleVariableDecides) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    const char* want;
  };
  // An empty value counts as not set, so two empty ones let LANG's "pl_PL.UTF-8" decide. A value
  // without a translation still ends the search: "POSIX" in LC_ALL gives "en" although LANG holds
  // "es_ES.UTF-8".
  const Case cases[] = {
      {unset, unset, unset, "en"},
      {unset, unset, "de_DE.UTF-8", "de"},
      {unset, "ru_RU.UTF-8", "de_DE.UTF-8", "ru"},
      {"cs_CZ.UTF-8", "ru_RU.UTF-8", "de_DE.UTF-8", "cs"},
      {"", "", "pl_PL.UTF-8", "pl"},
      {unset, unset, "C", "en"},
      {unset, unset, "pt_BR.UTF-8", "en"},
      {"POSIX", unset, "es_ES.UTF-8", "en"},
      {unset, unset, "sr_RS@latin", "en"},
      {unset, unset, "es@euro", "es"},
  };
  for (const auto& c : cases) {
    EnvScope env({{"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}});
    EXPECT_EQ(uiLang(), c.want) << c.all.value_or("-") << " " << c.messages.value_or("-") << " "
                                << c.lang.value_or("-");
  }
}

TEST(LocalAppData, EnvironmentThenDataFolder) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    const char* want;
  };
  // A relative XDG_DATA_HOME is passed over in favour of HOME, and the slash ending "/home/u/" is
  // not doubled.
  const Case cases[] = {
      {"/data/local", "/x", "/home/u", "/data/local"},
      {"", "/xdg/data", "/home/u", "/xdg/data"},
      {unset, "relative/data", "/home/u", "/home/u/.local/share"},
      {unset, unset, "/home/u/", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    EnvScope env({{"LOCALAPPDATA", c.local},
                  {"XDG_DATA_HOME", c.xdg},
                  {"XDG_CACHE_HOME", unset},
                  {"HOME", c.home}});
    EXPECT_EQ(localAppData(), c.want);
  }
}

}  // namespace
}  // namespace fenra::launcher::platform
