/*
 * Checks how venue logos are fetched over HTTP, turned into data URLs and remembered, against a
 * fake service in the same process. A test sets a reply for a path, asks for that address, usually
 * twice, and compares the result with an image or an error code. The service's request log then
 * shows whether an answer came from the cache or from the network. The last tests need no service
 * that answers: they cover a closed port, the detection of image types from the first bytes and
 * the JSON form of a result.
 */
#include "desktop/venue_logo.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "fake_service.h"

namespace orbika::desktop {

// Long data URLs shortened, so that a failure stays readable.
void PrintTo(const LogoResult& r, std::ostream* os) {
  // gtest finds this printer by argument-dependent lookup, so it has to stand in the namespace of
  // LogoResult; inside the anonymous namespace below it would not be found.
  constexpr std::size_t kShown = 60;
  *os << json::Dump(ToJson({.OK = r.OK, .DataURL = r.DataURL.substr(0, kShown), .Error = r.Error}));
  if (r.DataURL.size() > kShown) *os << " (data URL of " << r.DataURL.size() << " bytes)";
}

namespace {

using testing::FakeService;
using testing::Reply;

const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "\0\0\0\rIHDR";

Reply Bytes(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Redirect(int status, std::string location) {
  Reply r = Reply::Text(status, "moved");
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// The expected success: the type without any header parameters, then the whole body in Base64.
LogoResult Image(std::string_view type, std::string_view bytes) {
  return {.OK = true, .DataURL = "data:" + std::string(type) + ";base64," + Base64(bytes)};
}

LogoResult Code(std::string code) { return {.Error = std::move(code)}; }

// gtest builds the fixture anew for each test, so the request log and the remembered logos start
// out empty.
class VenueLogoTest : public ::testing::Test {
 protected:
  std::string URL(std::string_view path) const { return service.URL() + std::string(path); }

  FakeService service;
  VenueLogos logos{{.version = "1.2.3"}};
};

TEST_F(VenueLogoTest, AddressesThatAreNotHttpAreRefusedWithoutARequest) {
  // The logo is really there, so an address that slipped through could reach it and would show up
  // in the request log.
  service.Stick("/logo.png", Bytes(200, kPNG, "image/png"));
  const std::string port = std::to_string(service.Port());
  // Besides other schemes and missing hosts, a port above 65535 and a line break inside the
  // address are refused. Blanks around an address are trimmed, which makes " \t " the same as an
  // empty one.
  const std::string urls[] = {"ftp://127.0.0.1:" + port + "/logo.png",
                              "logo.png",
                              "",
                              " \t ",
                              "http://",
                              "http://:" + port + "/logo.png",
                              "http://127.0.0.1:99999/logo.png",
                              "http://127.0.0.1:" + port + "/lo\ngo.png"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(logos.FetchVenueLogo(url), Code("bad_url"));
  }
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(VenueLogoTest, AnswersBecomeImagesOrCodesAndOnlySuccessAnd404AreRemembered) {
  service.Stick("/real.png", Bytes(200, kPNG, "image/png"));
  // Longer than 2 MiB by the length of kPNG, so the image that comes back must differ from the
  // body sent.
  const std::string big = kPNG + std::string(2 * 1024 * 1024, 'x');
  // A count of 1 means that the second call was answered from memory, 2 that the service was asked
  // again. A remembered 404 changes its code: "http_404" at first, "unavailable" afterwards. A
  // full image type in the header wins over the bytes, which are examined when the header names no
  // usable type. For redirects the requests to /real.png are not in the count.
  struct Case {
    const char* name;
    Reply reply;
    LogoResult first;
    LogoResult second;
    std::size_t requests;  // to the case's own address over both calls
  } cases[] = {
      {"png", Bytes(200, kPNG, "image/png"), Image("image/png", kPNG), Image("image/png", kPNG), 1},
      {"png sniffed", Bytes(200, kPNG, "application/octet-stream"), Image("image/png", kPNG), Image("image/png", kPNG),
       1},
      {"svg header trusted", Bytes(200, "<svg/>", "image/svg+xml; charset=utf-8"), Image("image/svg+xml", "<svg/>"),
       Image("image/svg+xml", "<svg/>"), 1},
      {"header type lower-cased", Bytes(200, "GIF89a", " Image/GIF "), Image("image/gif", "GIF89a"),
       Image("image/gif", "GIF89a"), 1},
      {"type without subtype sniffed", Bytes(200, "GIF89a", "image/"), Image("image/gif", "GIF89a"),
       Image("image/gif", "GIF89a"), 1},
      {"cut at 2 MiB", Bytes(200, big, "image/png"), Image("image/png", big.substr(0, 2 * 1024 * 1024)),
       Image("image/png", big.substr(0, 2 * 1024 * 1024)), 1},
      {"html page", Bytes(200, "<html></html>", "text/html"), Code("not_image"), Code("not_image"), 2},
      {"no body", Reply::Empty(200), Code("empty"), Code("empty"), 2},
      {"missing", Reply::Text(404, "no"), Code("http_404"), Code("unavailable"), 1},
      {"server error", Reply::Text(500, "oops"), Code("http_500"), Code("http_500"), 2},
      {"redirect without a location", Reply::Text(302, "moved"), Code("http_302"), Code("http_302"), 2},
      {"relative redirect", Redirect(302, "real.png"), Image("image/png", kPNG), Image("image/png", kPNG), 1},
      {"absolute redirect", Redirect(308, URL("/real.png")), Image("image/png", kPNG), Image("image/png", kPNG), 1},
      {"redirect to ftp", Redirect(301, "ftp://127.0.0.1/real.png"), Code("fetch_failed"), Code("fetch_failed"), 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a path of its own, because an image or a 404 remembered from an earlier case
    // would otherwise answer for it. The relative "real.png" resolves from any of these paths to
    // /real.png.
    const std::string path = "/case" + std::to_string(++n);
    service.Stick(path, c.reply);
    EXPECT_EQ(logos.FetchVenueLogo(URL(path)), c.first);
    EXPECT_EQ(logos.FetchVenueLogo(URL(path)), c.second);
    EXPECT_EQ(service.Requests(path).size(), c.requests);
  }
}

TEST_F(VenueLogoTest, ARedirectLoopEndsAfterTenRedirects) {
  service.Stick("/loop", Redirect(307, "/loop"));
  EXPECT_EQ(logos.FetchVenueLogo(URL("/loop")), Code("fetch_failed"));
  // The first request and ten followed redirects make 11; the redirect in the eleventh answer is
  // not followed.
  EXPECT_EQ(service.Requests("/loop").size(), 11u);
}

TEST_F(VenueLogoTest, SendsItsHeadersAndRemembersTheTrimmedAddress) {
  service.Stick("/logo.png", Bytes(200, kPNG, "image/png"));
  const std::string url = URL("/logo.png");
  // The scheme's case does not matter, but the cache key is the address as written.
  const std::string upper = "HTTP" + url.substr(4);
  // The blanks are trimmed before the address becomes the key, so the call without them finds the
  // stored image and the service sees one request.
  EXPECT_EQ(logos.FetchVenueLogo(" \t" + upper + "\n"), Image("image/png", kPNG));
  EXPECT_EQ(logos.FetchVenueLogo(upper), Image("image/png", kPNG));
  ASSERT_EQ(service.Requests("/logo.png").size(), 1u);

  const auto request = service.Requests("/logo.png").front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.Header("User-Agent"), "OrbikaAgent/1.2.3 (logo)");
  EXPECT_EQ(request.Header("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");

  // Calls at the same time for an address not seen yet all get the image.
  std::vector<LogoResult> results(4);
  {
    std::vector<std::jthread> threads;
    // The query makes the address new to the cache. Each thread writes its own element of a vector
    // that no longer grows, and the jthreads join at the end of the block, before the results are
    // read.
    for (auto& result : results) threads.emplace_back([&] { result = logos.FetchVenueLogo(url + "?fresh"); });
  }
  for (const auto& result : results) EXPECT_EQ(result, Image("image/png", kPNG));
}

TEST(VenueLogoFailureTest, NoConnectionIsFetchFailedEveryTime) {
  std::string closed;
  {
    // The service ends with this block, which leaves an address where nothing listens any more.
    FakeService gone;
    closed = gone.URL() + "/logo.png";
  }
  VenueLogos logos({.version = "1"});
  EXPECT_EQ(logos.FetchVenueLogo(closed), Code("fetch_failed"));
  // The same code again, not "unavailable": a failed connection is not remembered as a 404 is.
  EXPECT_EQ(logos.FetchVenueLogo(closed), Code("fetch_failed"));
}

TEST(VenueLogoSniffTest, SignaturesGiveTheirTypeOnlyWhenComplete) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the RIFF samples; as plain C strings they would end
  // after five bytes. A WebP signature takes 12 bytes: "RIFF", four bytes of any size value, then
  // "WEBP".
  struct Case {
    std::string bytes;
    const char* type;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"\xFF\xD8"s, ""},
      {kPNG.substr(0, 8), "image/png"},
      {kPNG.substr(0, 7), ""},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WEBP"s, "image/webp"},
      {"RIFF\x10\0\0\0WEB"s, ""},
      {"RIFF\x10\0\0\0AVI "s, ""},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", ""},
      {"BM", "image/bmp"},
      {"B", ""},
      {"", ""},
      {"<svg/>", ""},
  };
  for (const auto& c : cases) {
    // The samples are partly unprintable, so the trace shows them in Base64.
    SCOPED_TRACE(Base64(c.bytes));
    EXPECT_EQ(sniffImageContentType(c.bytes), c.type);
  }
}

TEST(VenueLogoJsonTest, EmptyMembersAreLeftOut) {
  EXPECT_EQ(json::Dump(ToJson(Image("image/gif", "GIF89a"))),
            R"({"ok":true,"data_url":"data:image/gif;base64,R0lGODlh"})");
  EXPECT_EQ(json::Dump(ToJson(Code("bad_url"))), R"({"ok":false,"error":"bad_url"})");
}

}  // namespace
}  // namespace orbika::desktop
