#include "platform/tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/resources.h"
#include "sni_host.h"
#include "temp_home.h"

namespace orbika::testdata {
std::span<const Resource> TrayFiles();
}

namespace orbika::platform {
namespace {

using namespace std::chrono_literals;
using testing::Host;
using testing::MenuEntry;
using testing::Message;
using testing::Watcher;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Built from pointer and size, because a PNG contains zero bytes. A missing resource gives an
// empty string.
std::string iconPNG() {
  const auto data = FindResource(testdata::TrayFiles(), "appicon-64.png");
  return data ? std::string(reinterpret_cast<const char*>(data->data()), data->size()) : std::string();
}

// The tray runs inside the test process, so both share the pid: with pid 4321 the name is
// "org.kde.StatusNotifierItem-4321-1".
std::string itemName() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

// What the tray's callbacks reported, from the tray's thread.
class Reports {
 public:
  void activated() {
    record([&] { ++activations_; });
  }
  void menu(const std::string& id) {
    record([&] { menuIds_.push_back(id); });
  }
  void host(bool available) {
    record([&] { hosts_.push_back(available); });
  }

  // The wait functions compare totals since the test began, not new events: after one menu report,
  // waiting for the next means waitMenu(2).
  bool waitMenu(std::size_t count) {
    return wait([&] { return menuIds_.size() >= count; });
  }
  bool waitActivations(int count) {
    return wait([&] { return activations_ >= count; });
  }
  bool waitHosts(std::size_t count) {
    return wait([&] { return hosts_.size() >= count; });
  }

  std::vector<std::string> menuIds() {
    std::lock_guard lock(mu_);
    return menuIds_;
  }
  std::vector<bool> hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  // Every callback's change goes through here, so it is made under the lock and wakes the waiting
  // test.
  template <class Change>
  void record(Change change) {
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }
  // `holds` runs with mu_ held and must read the fields directly; calling menuIds() or hosts()
  // from it would lock twice.
  template <class Holds>
  bool wait(Holds holds) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, holds);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int activations_ = 0;
  std::vector<std::string> menuIds_;
  std::vector<bool> hosts_;
};

// On the bus an entry's id is its position counted from 1, separators included: status 1, open 3,
// settings 4, about 5, quit 7. The click tests use these numbers and the layout test lists the
// entries in this order, so a change here has to be carried over to both.
const std::vector<TrayMenuItem> kMenu = {
    {.id = "status", .label = "● Online", .enabled = false},
    {.separator = true},
    {.id = "open", .label = "Open_app"},
    {.id = "settings", .label = "Settings"},
    {.id = "about", .label = "About"},
    {.separator = true},
    {.id = "quit", .label = "Quit"},
};

class TrayTest : public ::testing::Test {
 protected:
  // The callbacks hold `this`, so the tray must end before the fixture does. The tests keep it in
  // a local variable, which is destroyed first. A failed start is reported here and gives null, so
  // callers assert on the result before using it.
  std::unique_ptr<Tray> start(bool visible = true) {
    auto tray = Tray::Start({.iconPNG = iconPNG(),
                             .title = "Orbika Agent",
                             .visible = visible,
                             .onActivate = [this] { reports_.activated(); },
                             .onMenu = [this](const std::string& id) { reports_.menu(id); },
                             .onHost = [this](bool available) { reports_.host(available); }});
    EXPECT_TRUE(tray) << tray.error().Text();
    return tray ? std::move(*tray) : nullptr;
  }

  // Waits for the item to reach the watcher. Tests that address the item by name do this first, so
  // that the name is already on the bus.
  bool registered() {
    return watcher_.WaitFor([](const Watcher::State& s) { return s.items.count(itemName()) == 1; });
  }

  MenuEntry layout(std::uint32_t& revision, const std::vector<const char*>& names = {}) {
    return host_.Layout(itemName(), revision, names);
  }

  std::string click(dbus_int32_t id) { return host_.Click(itemName(), id); }

  // The reply is one a{sv} with the properties of the item's interface.
  Message getAll() {
    return host_.Call(itemName(), kItemPath, DBUS_INTERFACE_PROPERTIES, "GetAll", [](DBusMessageIter* args) {
      dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &kItemInterface);
    });
  }

  Message property(const char* name) { return host_.Property(itemName(), name); }

  Reports reports_;
  Watcher watcher_;
  Host host_;
};

TEST_F(TrayTest, MenuLayoutFollowsSetMenu) {
  watcher_.Own();
  auto tray = start();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(registered());
  // Subscribed before SetMenu, or LayoutUpdated could be sent before the bus routes it here.
  host_.Subscribe(kMenuInterface);

  // The revision of the still empty menu, kept to show that SetMenu moves it.
  std::uint32_t empty = 0;
  EXPECT_TRUE(layout(empty).children.empty());
  tray->SetMenu(kMenu);
  const Message updated = host_.WaitSignal("LayoutUpdated");
  ASSERT_TRUE(updated);
  dbus_uint32_t announced = 0;
  // Starts at a value other than the expected 0, so the check below proves that the signal carried
  // it.
  dbus_int32_t parent = -1;
  ASSERT_TRUE(dbus_message_get_args(updated.get(), nullptr, DBUS_TYPE_UINT32, &announced, DBUS_TYPE_INT32, &parent,
                                    DBUS_TYPE_INVALID));
  EXPECT_EQ(parent, 0);

  std::uint32_t revision = 0;
  const MenuEntry root = layout(revision);
  // A panel fetches the layout after the signal, so what it gets has to bear the revision that was
  // announced.
  EXPECT_EQ(revision, announced);
  EXPECT_NE(revision, empty);
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(root.properties.at("children-display"), "submenu");
  // Whole property maps are compared, so a property too many fails as well, such as "enabled" on a
  // separator.
  const std::vector<testing::Values> expected = {
      {{"label", "● Online"}, {"enabled", "false"}},
      {{"type", "separator"}},
      {{"label", "Open__app"}, {"enabled", "true"}},  // a lone underscore would mark a mnemonic
      {{"label", "Settings"}, {"enabled", "true"}},
      {{"label", "About"}, {"enabled", "true"}},
      {{"type", "separator"}},
      {{"label", "Quit"}, {"enabled", "true"}},
  };
  ASSERT_EQ(root.children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Ids start at 1 because 0 is the root.
    EXPECT_EQ(root.children[i].id, static_cast<int>(i + 1));
    EXPECT_EQ(root.children[i].properties, expected[i]) << "entry " << i + 1;
    EXPECT_TRUE(root.children[i].children.empty());
  }
  // Only the properties asked for.
  const MenuEntry labels = layout(revision, {"label"});
  ASSERT_EQ(labels.children.size(), expected.size());
  EXPECT_EQ(labels.children[0].properties, (testing::Values{{"label", "● Online"}}));
  // The separator has no label, so it stays in the list with nothing in its map; filtering drops
  // properties, not entries.
  EXPECT_TRUE(labels.children[1].properties.empty());

  tray->SetMenu(kMenu);
  std::uint32_t same = 0;
  layout(same);
  EXPECT_EQ(same, revision) << "the same items again are no new layout";

  auto offline = kMenu;
  offline[0].label = "○ Offline";
  tray->SetMenu(offline);
  std::uint32_t next = 0;
  const MenuEntry changed = layout(next);
  EXPECT_NE(next, revision);
  ASSERT_FALSE(changed.children.empty());
  EXPECT_EQ(changed.children[0].properties.at("label"), "○ Offline");
  // The signal was queued while the layout call above waited for its reply, so it can still be
  // collected after it.
  ASSERT_TRUE(host_.WaitSignal("LayoutUpdated"));
}

TEST_F(TrayTest, ClicksReachTheCallbacks) {
  watcher_.Own();
  auto tray = start();
  ASSERT_TRUE(tray);
  tray->SetMenu(kMenu);
  ASSERT_TRUE(registered());

  // The disabled status line and a separator report nothing; calls are answered in order, so the
  // click on Open arriving alone shows that.
  EXPECT_EQ(click(1), "");
  // An empty string means the call was accepted, though nothing is reported for the entry.
  EXPECT_EQ(click(2), "");
  EXPECT_EQ(click(3), "");
  // The menu has seven entries, so id 99 is refused with an error name.
  EXPECT_NE(click(99), "") << "an entry that does not exist";
  // EventGroup carries an array of the same (isvu) events that Event takes singly. No error
  // pointer is passed, so a refusal fails the test.
  host_.Call(itemName(), kMenuPath, kMenuInterface, "EventGroup", [](DBusMessageIter* args) {
    DBusMessageIter events;
    dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "(isvu)", &events);
    DBusMessageIter event;
    // libdbus wants a null signature for a struct; its type follows from the fields appended.
    dbus_message_iter_open_container(&events, DBUS_TYPE_STRUCT, nullptr, &event);
    const dbus_int32_t quit = 7;
    const char* clicked = "clicked";
    const dbus_uint32_t timestamp = 0;
    dbus_message_iter_append_basic(&event, DBUS_TYPE_INT32, &quit);
    dbus_message_iter_append_basic(&event, DBUS_TYPE_STRING, &clicked);
    DBusMessageIter data;
    // An integer this time, where Host::Click sends a string: the tray has to take a click with
    // either in the variant.
    dbus_message_iter_open_container(&event, DBUS_TYPE_VARIANT, "i", &data);
    const dbus_int32_t zero = 0;
    dbus_message_iter_append_basic(&data, DBUS_TYPE_INT32, &zero);
    dbus_message_iter_close_container(&event, &data);
    dbus_message_iter_append_basic(&event, DBUS_TYPE_UINT32, &timestamp);
    // Containers are closed from the inside out: variant, struct, array.
    dbus_message_iter_close_container(&events, &event);
    dbus_message_iter_close_container(args, &events);
  });
  ASSERT_TRUE(reports_.waitMenu(2));
  // The exact list shows that entries 1 and 2 reported nothing, since their clicks were sent
  // before the one on "open".
  EXPECT_EQ(reports_.menuIds(), (std::vector<std::string>{"open", "quit"}));

  // Activate takes a screen position as two integers; the callback has no arguments, so just the
  // count is checked.
  host_.Call(itemName(), kItemPath, kItemInterface, "Activate", [](DBusMessageIter* args) {
    const dbus_int32_t x = 10;
    const dbus_int32_t y = 20;
    dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &x);
    dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &y);
  });
  EXPECT_TRUE(reports_.waitActivations(1));
}

TEST_F(TrayTest, PropertiesShowTheIconAndTooltip) {
  watcher_.Own();
  auto tray = start();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(registered());
  host_.Subscribe(kItemInterface);

  const Message all = getAll();
  ASSERT_TRUE(all);
  DBusMessageIter args;
  // The iterators point into their message and are set up anew for the next one; each message has
  // to stay alive while it is read.
  dbus_message_iter_init(all.get(), &args);
  const testing::Values values = testing::ReadDict(&args);
  EXPECT_EQ(values.at("Id"), "orbika-agent");
  EXPECT_EQ(values.at("Category"), "ApplicationStatus");
  EXPECT_EQ(values.at("Title"), "Orbika Agent");
  EXPECT_EQ(values.at("Status"), "Active");
  EXPECT_EQ(values.at("ItemIsMenu"), "false");
  EXPECT_EQ(values.at("Menu"), kMenuPath);
  // ReadValue has no text form for a struct, so this checks the property's type, not its content.
  EXPECT_EQ(values.at("ToolTip"), "<(sa(iiay)ss)>");

  const Message icon = property("IconPixmap");
  ASSERT_TRUE(icon);
  DBusMessageIter variant;
  dbus_message_iter_init(icon.get(), &args);
  // Steps into the variant that Get returns, since ReadPixmaps expects to stand on the array.
  dbus_message_iter_recurse(&args, &variant);
  const auto pixmaps = testing::ReadPixmaps(&variant);
  ASSERT_EQ(pixmaps.size(), 1U);
  ASSERT_EQ(pixmaps[0].width, 64);
  ASSERT_EQ(pixmaps[0].height, 64);
  // 64 x 64 pixels of 4 bytes make 16384. It is an assertion because the lookups below index into
  // this string.
  ASSERT_EQ(pixmaps[0].argb.size(), 64U * 64 * 4);
  // The rounded square's corner is clear; its left margin is the primary colour, alpha first.
  const auto pixel = [&](int x, int y) { return pixmaps[0].argb.substr(static_cast<std::size_t>(y * 64 + x) * 4, 4); };
  // The length is given because the bytes are zeros, and a plain literal would end at the first of
  // them.
  EXPECT_EQ(pixel(0, 0), std::string("\x00\x00\x00\x00", 4));
  // Row 32, column 8 is pixel 32 * 64 + 8 = 2056, so its bytes start at 8224.
  EXPECT_EQ(pixel(8, 32), std::string("\xff\x82\x28\x48", 4));

  tray->SetTooltip("Orbika Agent", "Cafe <b>&</b>");
  ASSERT_TRUE(host_.WaitSignal("NewToolTip"));
  const Message tip = property("ToolTip");
  ASSERT_TRUE(tip);
  ASSERT_TRUE(dbus_message_has_signature(tip.get(), "v"));
  dbus_message_iter_init(tip.get(), &args);
  dbus_message_iter_recurse(&args, &variant);
  DBusMessageIter fields;
  dbus_message_iter_recurse(&variant, &fields);
  // The fields come in the order icon name, pixmaps, title, text; the first two are empty here.
  EXPECT_EQ(testing::ReadValue(&fields), "");
  dbus_message_iter_next(&fields);
  EXPECT_TRUE(testing::ReadPixmaps(&fields).empty());
  dbus_message_iter_next(&fields);
  EXPECT_EQ(testing::ReadValue(&fields), "Orbika Agent");
  dbus_message_iter_next(&fields);
  EXPECT_EQ(testing::ReadValue(&fields), "Cafe &lt;b&gt;&amp;&lt;/b&gt;") << "panels read the text as markup";

  std::string error;
  // Called directly rather than through property(), which passes no error pointer and would fail
  // the test on the very error wanted here.
  host_.Call(
      itemName(), kItemPath, DBUS_INTERFACE_PROPERTIES, "Get",
      [](DBusMessageIter* a) {
        const char* name = "NoSuchProperty";
        dbus_message_iter_append_basic(a, DBUS_TYPE_STRING, &kItemInterface);
        dbus_message_iter_append_basic(a, DBUS_TYPE_STRING, &name);
      },
      &error);
  EXPECT_EQ(error, DBUS_ERROR_UNKNOWN_PROPERTY);
}

TEST_F(TrayTest, HiddenItemLeavesThePanel) {
  watcher_.Own();
  auto tray = start(/*visible=*/false);
  ASSERT_TRUE(tray);
  EXPECT_FALSE(host_.NameHasOwner(itemName())) << "started hidden, the item never showed";

  tray->SetVisible(true);
  ASSERT_TRUE(registered());
  tray->SetVisible(false);
  // The watcher drops an item when its bus name loses its owner, so an empty set shows that hiding
  // gives up the name.
  ASSERT_TRUE(watcher_.WaitFor([](const Watcher::State& s) { return s.items.empty(); }));
  tray->SetVisible(true);
  // The count tells the second registration from the first, as the set looks the same after both.
  ASSERT_TRUE(watcher_.WaitFor([](const Watcher::State& s) { return s.items.size() == 1 && s.registrations == 2; }));

  // Destroying the tray has to free the name too, just as hiding does.
  tray.reset();
  EXPECT_TRUE(watcher_.WaitFor([](const Watcher::State& s) { return s.items.empty(); }));
}

TEST_F(TrayTest, FollowsThePanelComingAndGoing) {
  // No panel yet: the tray waits for one.
  auto tray = start();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->HostAvailable());

  watcher_.Own();
  // The totals follow the panel: 1 when it comes, 2 when it goes, 3 when it is back. Waiting for
  // the report first means HostAvailable is not asked too early.
  ASSERT_TRUE(reports_.waitHosts(1));
  EXPECT_TRUE(tray->HostAvailable());
  ASSERT_TRUE(registered());

  // The panel restarts: it goes, comes back knowing nothing, and is told of the item again.
  watcher_.Release();
  ASSERT_TRUE(reports_.waitHosts(2));
  EXPECT_FALSE(tray->HostAvailable());
  watcher_.Own();
  ASSERT_TRUE(reports_.waitHosts(3));
  EXPECT_TRUE(tray->HostAvailable());
  // Release emptied the watcher's set, so one item with two registrations means the tray
  // registered again by itself.
  EXPECT_TRUE(watcher_.WaitFor([](const Watcher::State& s) { return s.items.size() == 1 && s.registrations == 2; }));
  // Three reports in strict alternation: a repeated one would make the list longer.
  EXPECT_EQ(reports_.hosts(), (std::vector<bool>{true, false, true}));
}

TEST_F(TrayTest, StartFailures) {
  EXPECT_FALSE(Tray::Start({.iconPNG = "not a picture"})) << "an icon that is not a PNG";

  // Stays in scope so that a tray is running when the second one is tried. It starts without a
  // panel, as Own is not called in this test.
  auto first = start();
  ASSERT_TRUE(first);
  EXPECT_FALSE(Tray::Start({.iconPNG = iconPNG()})) << "a second tray in the process";

  testing::EnvGuard env;
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(Tray::Start({.iconPNG = iconPNG()})) << "no session bus";
}

}  // namespace
}  // namespace orbika::platform
