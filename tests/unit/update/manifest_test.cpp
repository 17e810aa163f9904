/*
 * Checks how the manifest's address is built, how references are resolved, and how a manifest's
 * text becomes a download. The tests call the functions directly with literal input, so no server
 * is involved. Resolution matters to the last test, because an artifact's url may be relative to
 * the address the manifest came from.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "update/url.h"

namespace orbika::update {
namespace {

TEST(ManifestAddressTest, PutsTheQueryInKeyOrderAndFillsPlaceholders) {
  const Query q{.platform = "linux", .arch = "amd64", .version = "1.2.30 beta/1", .channel = "stable"};
  struct Case {
    std::string base;
    std::string address;  // empty: refused
  };
  // The query's own values win over the base's: version=0 gives way to 1.2.30, while alpha and
  // zeta are kept and sorted in. A placeholder takes its value out of the query, so the third
  // address keeps just channel there. A space becomes + in the query but %20 in the path.
  const Case cases[] = {
      {" https://pos.example.com// ",
       "https://pos.example.com/print-agent/update-manifest?arch=amd64&channel=stable&platform=linux&version=1.2.30+"
       "beta%2F1"},
      {"http://127.0.0.1:8080?version=0&zeta=1&alpha=a+b",
       "http://127.0.0.1:8080/print-agent/update-manifest?alpha=a+b&arch=amd64&channel=stable&platform=linux&"
       "version=1.2.30+beta%2F1&zeta=1"},
      {"https://u.example.com/{{platform}}/{{arch}}/{{version}}",
       "https://u.example.com/linux/amd64/1.2.30%20beta%2F1/print-agent/update-manifest?channel=stable"},
      {"ftp://example.com", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto address = ManifestAddress(c.base, q);
    if (c.address.empty()) {
      EXPECT_FALSE(address) << c.base;
    } else {
      ASSERT_TRUE(address) << c.base << ": " << address.error().Text();
      EXPECT_EQ(*address, c.address);
    }
  }
}

TEST(UrlTest, ResolvesReferencesAsRfc3986Does) {
  // The last segment is "d;p", so "g" replaces all of it, while "?y" keeps it and replaces just
  // the query. The expected text for "#s" carries no fragment.
  const auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // RFC 3986, section 5.4.
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},     {"./g", "http://a/b/c/g"},    {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},        {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q"}, {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},       {"../g", "http://a/b/g"},     {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},      {"g/../h", "http://a/b/c/h"}, {"HTTPS://x/y", "https://x/y"},
  };
  for (const auto& [reference, resolved] : cases) {
    const auto url = ResolveUrl(*base, reference);
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(url->Text(), resolved) << reference;
  }
  EXPECT_FALSE(ResolveUrl(*base, "a b"));
  // This parses, hence the dereference, but has no host, which a web address needs.
  EXPECT_FALSE(IsWebUrl(*ParseUrl("https:///path")));
  EXPECT_FALSE(IsWebUrl(*ParseUrl("file:///etc/passwd")));
  EXPECT_TRUE(IsWebUrl(*ParseUrl("https://user@[::1]:8443/x")));
}

TEST(ManifestTest, DecodesWithTheReadersRules) {
  // Keys match whatever their case ("SchemaVersion", "URL") and unknown keys are skipped, but a
  // known key of the wrong type fails the whole manifest, as the numeric version below shows.
  const auto m = DecodeManifest(R"({"SchemaVersion":1,"version":"v2","publishedAt":"yesterday","extra":[1],
      "metadata":{"k":"v"},"artifacts":[{"URL":"a","size":5,"unknown":true}]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->schemaVersion, 1);
  EXPECT_EQ(m->publishedAt, "");  // unparsable counts as unset
  EXPECT_EQ(m->metadata["k"], "v");
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts[0].url, "a");
  EXPECT_FALSE(DecodeManifest(R"({"version":1})"));
  EXPECT_FALSE(DecodeManifest("[]"));
}

TEST(ManifestTest, ChoosesFileNameAndTypeFromTheUrl) {
  const Query q{.platform = "windows", .arch = "amd64", .version = "1.0.0", .channel = "stable"};
  // The relative url replaces the last segment of the manifest's address, and that address's own
  // query is dropped. Win64 and x64 count as windows and amd64.
  const auto offer = JudgeManifest(
      200,
      R"({"version":"1.1.0","artifacts":[{"url":"dl/Agent-1.1.0.TAR.GZ?token=1","platform":"Win64","arch":"x64",
          "digestAlgo":"SHA512","signatureAlgo":"ed25519","signature":"AAAA"}]})",
      "https://s.example.com/print-agent/update-manifest?x=1", q);
  // The outer value tells whether the manifest was acceptable, the inner one whether it offers
  // anything newer.
  ASSERT_TRUE(offer && *offer) << (offer ? "" : offer.error().Text());
  const Download& d = (*offer)->download;
  EXPECT_EQ(d.url, "https://s.example.com/print-agent/dl/Agent-1.1.0.TAR.GZ?token=1");
  EXPECT_EQ(d.filename, "Agent-1.1.0.TAR.GZ");
  EXPECT_EQ(d.filetype, "tar.gz");
  EXPECT_EQ(d.digestAlgo, "sha512");
  // Four base64 characters carry 24 bits, hence three bytes. The signature's length is not judged
  // at this stage.
  EXPECT_EQ(d.signature, std::string(3, '\0'));
}

}  // namespace
}  // namespace orbika::update
