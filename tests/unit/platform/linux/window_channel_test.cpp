#include "platform/linux/window_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbika::platform::window::channel {
namespace {

std::vector<std::string> Drain(Reader& reader) {
  std::vector<std::string> got;
  while (auto message = reader.Next()) got.push_back(message->verb + "=" + message->payload);
  return got;
}

TEST(WindowChannel, MessagesSurviveAnySplitOfTheStream) {
  const std::string payload("line\nwith \0 bytes", 17);
  const std::string stream = Frame("load", "http://127.0.0.1:5/#s") + Frame("show") + Frame("icon", payload);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Reader reader;
    reader.Append(stream.substr(0, cut));
    std::vector<std::string> got = Drain(reader);
    reader.Append(stream.substr(cut));
    for (auto& message : Drain(reader)) got.push_back(std::move(message));
    EXPECT_EQ(got, (std::vector<std::string>{"load=http://127.0.0.1:5/#s", "show=", "icon=" + payload})) << cut;
    EXPECT_FALSE(reader.broken());
  }
}

TEST(WindowChannel, BytesThatAreNoFrameBreakTheStream) {
  const std::string tooLong = std::to_string(kMaxPayload + 1);
  for (const std::string& bytes :
       {std::string("show\n"), std::string("Show 0\n"), std::string("show -1\n"), std::string("show 1x\n"),
        std::string("show \n"), "icon " + tooLong + "\n", std::string(100, 'a')}) {
    Reader reader;
    reader.Append(bytes);
    reader.Append(Frame("show"));
    EXPECT_EQ(reader.Next(), std::nullopt) << bytes;
    EXPECT_TRUE(reader.broken()) << bytes;
  }
}

TEST(WindowChannel, OnlyTheLaunchAddressesOriginIsOurs) {
  const std::string address = "http://127.0.0.1:8080/#secret";
  struct Case {
    const char* url;
    bool ours;
  } cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/index.html?x=1#y", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8081/", false},
      {"https://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080@example.com/", false},
      {"http://127.0.0.1:80800/", false},
      {"http://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(address, c.url), c.ours) << c.url;
  EXPECT_FALSE(SameOrigin("", "http://127.0.0.1:8080/")) << "no address loaded yet";
}

}  // namespace
}  // namespace orbika::platform::window::channel
