/*
 * Tests how the channel's URL is derived. build_ws_url maps http to ws and https to wss, drops
 * trailing slashes, and appends /api/ws/agent, reusing one trailing /api. A non-empty override
 * wins; http_base only trims slashes.
 */
#include "ws_client/ws_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/ftp_fixture.hpp"

namespace zyr::ws_client {
namespace {

// expected holds the URL when ok is true, and the error text otherwise.
struct UrlCase {
  std::string dashboard_url;
  std::optional<std::string> override_url;
  std::string expected;  // the URL, or the error text
  bool ok = true;
};

// An override is used verbatim even when the dashboard URL cannot be parsed. An empty override, or
// one that is not valid UTF-8, falls back to the derived URL. Schemes are case-sensitive, so
// "HTTPS" fails.
TEST(BuildWsUrlTest, DerivesTheChannelsUrl) {
  const std::vector<UrlCase> cases = {
      {"https://host", std::nullopt, "wss://host/api/ws/agent"},
      {"http://host:3000", std::nullopt, "ws://host:3000/api/ws/agent"},
      {"https://host/api/", std::nullopt, "wss://host/api/ws/agent"},
      {"https://host/api", std::nullopt, "wss://host/api/ws/agent"},
      {"https://host///", std::nullopt, "wss://host/api/ws/agent"},
      {"https://host/api/api", std::nullopt, "wss://host/api/api/ws/agent"},
      {"https://host//api", std::nullopt, "wss://host//api/ws/agent"},
      {"https://host/base", std::nullopt, "wss://host/base/api/ws/agent"},
      {"https://", std::nullopt, "wss:///api/ws/agent"},
      {"HTTPS://host", std::nullopt, "cannot parse dashboard URL: HTTPS://host", false},
      {"ftp://host", std::nullopt, "cannot parse dashboard URL: ftp://host", false},
      {"", std::nullopt, "cannot parse dashboard URL: ", false},
      {"ftp://host", "ws://127.0.0.1:9000/socket", "ws://127.0.0.1:9000/socket"},
      {"https://host", " anything at all/ ", " anything at all/ "},
      {"https://host", "", "wss://host/api/ws/agent"},
      {"https://host", std::string("\xff\xfe"), "wss://host/api/ws/agent"},
  };
  for (const auto& [dashboard_url, override_url, expected, ok] : cases) {
    SCOPED_TRACE(dashboard_url + " / " + override_url.value_or("(unset)"));
    auto url = build_ws_url(dashboard_url, override_url);
    ASSERT_EQ(url.has_value(), ok);
    EXPECT_EQ(ok ? *url : url.error(), expected);
  }
}

// The variable named by kWsUrlVariable acts as the default override; set but empty, it is ignored.
TEST(BuildWsUrlTest, TheEnvironmentVariableOverridesTheDerivation) {
  {
    ::zyr::testing::ScopedEnvironment set(kWsUrlVariable, "ws://127.0.0.1:9000/socket");
    EXPECT_EQ(build_ws_url("https://host"), "ws://127.0.0.1:9000/socket");
  }
  ::zyr::testing::ScopedEnvironment empty(kWsUrlVariable, "");
  EXPECT_EQ(build_ws_url("https://host"), "wss://host/api/ws/agent");
}

// Only trailing slashes are dropped; the path, including /api, is kept.
TEST(HttpBaseTest, DropsTrailingSlashesOnly) {
  EXPECT_EQ(http_base("https://host///"), "https://host");
  EXPECT_EQ(http_base("https://host/api/"), "https://host/api");
  EXPECT_EQ(http_base("https://host"), "https://host");
}

}  // namespace
}  // namespace zyr::ws_client
