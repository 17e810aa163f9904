/*
 * Runs ValidateServer over one table of inputs and checks either the cleaned base URL or the exact
 * error text. An accepted input loses surrounding white space and trailing slashes. A refused one
 * falls into one of three groups, each with its own message: not readable as a URL with a host,
 * more than scheme and host, or a scheme that isn't allowed.
 */
#include "api/server_url.h"

#include <gtest/gtest.h>

namespace orbika::api {
namespace {

constexpr const char* kInvalid = "invalid server URL";
constexpr const char* kJustHost = "server URL must be just https://host";
constexpr const char* kHttpsOnly = "only https:// servers are allowed";

TEST(ValidateServerTest, AcceptsSchemeAndHostOnly) {
  struct Case {
    const char* input;
    const char* want;  // the base URL, or the error text
    bool ok;
  } cases[] = {
      {"  https://pos.example.com///  ", "https://pos.example.com", true},
      {"\thttps://pos.example.com\n", "https://pos.example.com", true},
      {"HTTPS://Pos.Example.com:8443/", "https://Pos.Example.com:8443", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000", true},
      {"http://[::1]:3000", "http://[::1]:3000", true},
      {"https://[2001:db8::1]", "https://[2001:db8::1]", true},
      {"https://pos.example.com/api", kJustHost, false},
      {"https://user:pw@pos.example.com", kJustHost, false},
      {"https://@pos.example.com", kJustHost, false},
      {"https://pos.example.com?x=1", kJustHost, false},
      {"https://pos.example.com#top", kJustHost, false},
      {"http://192.168.1.10", kHttpsOnly, false},
      {"http://pos.example.com", kHttpsOnly, false},
      {"http://localhost.example.com", kHttpsOnly, false},
      {"ftp://pos.example.com", kHttpsOnly, false},
      {"", kInvalid, false},
      {"   ", kInvalid, false},
      {"pos.example.com", kInvalid, false},
      {"localhost:8080", kInvalid, false},
      {"https://", kInvalid, false},
      {"https:///path", kInvalid, false},
      {"https://:443", kInvalid, false},
      {"https://pos example.com", kInvalid, false},
      {"https://pos.example.com:80a", kInvalid, false},
      {"https://pos.example.com\x01", kInvalid, false},
      {"https://[::1", kInvalid, false},
      {"://pos.example.com", kInvalid, false},
  };
  for (const auto& c : cases) {
    const auto got = ValidateServer(c.input);
    // Has to be fatal, since the next line reads the value or the error according to c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.input;
  }
}

}  // namespace
}  // namespace orbika::api
