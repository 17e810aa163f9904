// The control panel's window through window::Host, as the agent uses it, on a private X server with
// openbox (with-display.sh). This program is also the window's child process: started with the
// child flag, it becomes the window, as the agent program does.

#include "platform/window.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "platform/child_process.h"
#include "temp_home.h"

namespace orbika {
namespace {

using namespace std::chrono_literals;
namespace window = platform::window;
using SteadyClock = std::chrono::steady_clock;

// Hang guards, not measurements: a cold WebKit under the sanitizers takes seconds to paint.
constexpr auto kPatience = 60s;
// The marker that PageServer::Address carries and the first test searches for in the child's
// command line, its environment and the log. It has to be text that occurs in none of them by
// chance.
constexpr std::string_view kSecret = "0123456789abcdef-window-test-secret";

// Waits until `ready` holds, or kPatience has passed; returns whether it holds.
template <class Predicate>
bool Eventually(Predicate ready) {
  // The condition is tried before the clock is looked at, so it runs at least once and one that
  // already holds costs no sleep. The deadline is on the steady clock, so setting the system time
  // cannot shorten or stretch the wait.
  const auto until = SteadyClock::now() + kPatience;
  while (!ready()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A page on 127.0.0.1 that reports its first paint by fetching /painted, and counts what it served.
class PageServer {
 public:
  explicit PageServer(std::string link) {
    // The link covers x 300 to 700 and y 200 to 440, and the tests rely on that: one clicks inside
    // it, another samples a pixel outside it, where the transparent page lets the window's colour
    // through. The fetch waits for a second animation frame because the callback of the first runs
    // before that frame is drawn.
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>window test</title>"
        "<style>html,body{margin:0;height:100%;background:transparent}"
        "a{position:fixed;left:300px;top:200px;width:400px;height:240px;display:block;"
        "background:#1f4b7a;color:#fff;font:28px sans-serif}</style>"
        "<a href=\"" +
        link +
        "\">Orbika window test</a>"
        "<script>requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted')))</script>";
    // Runs on the server's threads while the test reads the counts, hence the lock. The page is
    // captured by value because it is a local of the constructor. Paths other than "/" get an
    // empty answer but are still counted.
    server_.Get(R"(/.*)", [this, page](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mu_);
        ++served_[request.path];
        if (request.path == "/painted") paintedAt_ = SteadyClock::now();
      }
      response.set_content(request.path == "/" ? page : "", "text/html");
    });
    // Binding happens here rather than in the thread, so the port is known once the constructor
    // returns and Origin can be used at once. The wait for is_running makes sure that listening
    // has begun before a destructor can call stop().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    Eventually([this] { return server_.is_running(); });
  }
  ~PageServer() { server_.stop(); }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What follows the '#' stays in the browser and is not part of the request, so the server sees
  // the path "/" and counts it under that name.
  std::string Address() const { return Origin() + "/#" + std::string(kSecret); }

  int Served(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never requested reads as 0; the lookup then adds it to the map, so this
    // method cannot be const.
    return served_[path];
  }
  // Waits until the page has painted `times` times in all.
  bool Painted(int times) {
    // The count runs from the start of the server, not from this call. To wait for a new paint,
    // read Served("/painted") first and ask for one more.
    return Eventually([&] { return Served("/painted") >= times; });
  }
  SteadyClock::time_point paintedAt() {
    std::lock_guard lock(mu_);
    // The time of the latest paint; the clock's zero point while there has been none.
    return paintedAt_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, int> served_;
  SteadyClock::time_point paintedAt_;
  std::jthread thread_;  // last: joined once stop() has ended listening
};

// What the host reported through its callbacks.
class Reports {
 public:
  // The callbacks keep a pointer to this object, so it must stay in place and outlive the host
  // that gets the options. Options other than these four pass through unchanged.
  window::Options Wire(window::Options options) {
    options.logger = Logger::ToSink([this](std::string_view line) { Add([&] { log_.emplace_back(line); }); });
    options.onClosed = [this] { Add([&] { ++closed_; }); };
    options.onChildExit = [this](int code) { Add([&] { exits_.push_back(code); }); };
    options.onOpenURL = [this](std::string url) { Add([&] { opened_.push_back(std::move(url)); }); };
    return options;
  }
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The getters return copies made under the lock, so a test can go through a result while further
  // reports come in.
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  template <class F>
  void Add(F change) {
    // The change runs with the lock held, so it must not call one of the getters: the mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    change();
  }
  std::mutex mu_;
  int closed_ = 0;
  std::vector<int> exits_;
  std::vector<std::string> opened_;
  std::vector<std::string> log_;
};

// Runs an X tool; its standard output.
std::string Tool(const std::string& program, std::vector<std::string> args) {
  auto outcome =
      platform::RunProcess(Context::Background(), {.program = "/usr/bin/" + program, .args = std::move(args)});
  // A tool that cannot start and one that fails both give an empty string. Callers that poll take
  // that as "not yet" and try again.
  if (!outcome || outcome->exitCode != 0) return {};
  return outcome->out;
}

// The window's X id, once the window manager manages a window of process `pid`; empty if none.
std::string WindowOf(std::int64_t pid) {
  std::string id;
  Eventually([&] {
    // Each line begins with the window id, the desktop and the process id: "0x02a00003 0 4242 ..."
    // gives the id 0x02a00003 for process 4242. If the process has several windows, the last one
    // listed wins.
    std::istringstream lines(Tool("wmctrl", {"-l", "-p"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string window, desktop, owner;
      fields >> window >> desktop >> owner;
      if (owner == std::to_string(pid)) id = window;
    }
    return !id.empty();
  });
  return id;
}

bool MapStateIs(const std::string& id, const std::string& state) {
  // Polled because mapping and unmapping are carried out by other processes, some time after the
  // request.
  return Eventually([&] { return Tool("xwininfo", {"-id", id}).find("Map State: " + state) != std::string::npos; });
}

std::string ReadText(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string. It is read to its end rather than by its
  // size, since files under /proc report a size of 0.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The window the window manager has given the focus.
unsigned long ActiveWindow() {
  const std::string text = Tool("xprop", {"-root", "_NET_ACTIVE_WINDOW"});
  const auto hash = text.find("# ");
  // For "window id # 0x2a00003" the number starts two characters after the '#'. The result is a
  // number because tools pad ids differently: 0x02a00003 and 0x2a00003 are the same window but not
  // the same text. 0 means that no window was reported.
  return hash == std::string::npos ? 0 : std::stoul(text.substr(hash + 2), nullptr, 16);
}

// The processes that `ancestor` started, directly or not, whose name begins with `name`.
std::vector<pid_t> DescendantsNamed(std::int64_t ancestor, std::string_view name) {
  // The first pass records the parent and name of each process, the second climbs from each
  // matching name towards the ancestor. Both maps are needed in full first, because a parent may
  // be listed after its child.
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    // The line reads "4242 (name) S 4200 ...". The name may itself hold spaces and brackets, so
    // the last ')' marks its end, and the state and parent are read from behind it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;  // it has ended
    const pid_t pid = std::stoi(number);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[pid] = parent;
    names[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, name_] : names) {
    if (!name_.starts_with(name)) continue;
    // Starts at the parent, so the ancestor itself is not in the result. If 100 started 200 and
    // 200 started 300, then 300 climbs to 200, then to 100, and is found. A parent that was not
    // recorded reads as 0, which ends the climb.
    for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
      if (up != ancestor) continue;
      found.push_back(pid);
      break;
    }
  }
  return found;
}

// Signal 0 delivers nothing and only checks that the id exists. A child that has ended but was not
// reaped still exists, so false for a child shows that it was reaped too.
bool ProcessExists(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

class WindowTest : public ::testing::Test {
 protected:
  void Open(std::chrono::milliseconds hiddenLifetime = window::kDefaultHiddenLifetime) {
    window::Options options;
    options.icon = ReadText(ORBIKA_APP_ICON);
    options.hiddenLifetime = hiddenLifetime;
    // The host gets callbacks into reports_, which is declared before host_ and therefore
    // destroyed after it.
    auto host = window::Host::Create(reports_.Wire(std::move(options)));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
  }

  // Shows the page and waits for it to paint; the child's process id.
  std::int64_t ShowAndPaint() {
    // For a Show that starts a child. A window that still has its page does not load it again, so
    // no new paint would come and the wait would run to its limit.
    const int before = page_.Served("/painted");
    auto shown = host_->Show(page_.Address());
    EXPECT_TRUE(shown) << (shown ? "" : shown.error().Text());
    EXPECT_TRUE(page_.Painted(before + 1));
    return host_->ChildId().value_or(-1);
  }

  // Must come before page_, whose link is built from this server's port. The two servers differ in
  // the port alone, which is enough to make them different origins.
  PageServer elsewhere_{""};
  PageServer page_{elsewhere_.Origin() + "/elsewhere"};
  Reports reports_;
  std::unique_ptr<window::Host> host_;  // last: its child ends before the servers
};

TEST_F(WindowTest, ShowsThePageInAWindowOfItsOwn) {
  Open();
  const auto started = SteadyClock::now();
  const std::int64_t pid = ShowAndPaint();
  const auto firstPaint = std::chrono::duration_cast<std::chrono::milliseconds>(page_.paintedAt() - started);
  const std::string id = WindowOf(pid);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(MapStateIs(id, "IsViewable"));

  const std::string info = Tool("xwininfo", {"-id", id});
  // The line break in the searched text ends the number, so a width of 10000 would not pass for
  // 1000.
  EXPECT_NE(info.find("Width: 1000\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 720\n"), std::string::npos) << info;
  const std::string properties = Tool("xprop", {"-id", id, "_NET_WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON"});
  EXPECT_NE(properties.find("_NET_WM_NAME(UTF8_STRING) = \"Orbika Agent\""), std::string::npos) << properties;
  EXPECT_NE(properties.find("program specified minimum size: 880 by 640"), std::string::npos) << properties;
  EXPECT_NE(properties.find("Icon (64 x 64)"), std::string::npos) << properties.substr(0, 600);

  // The secret reached the child over its socket alone.
  for (const char* file : {"cmdline", "environ"}) {
    const std::string text = ReadText("/proc/" + std::to_string(pid) + "/" + file);
    // Without this check a file that could not be read would pass the search for the secret.
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << file;
  }
  for (const std::string& line : reports_.log()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  // The agent's side never maps a toolkit.
  const std::string maps = ReadText("/proc/self/maps");
  for (const char* library : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libglib"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }

  // Where the page draws nothing, the window shows its own background colour, not white.
  const std::filesystem::path shots = ORBIKA_WINDOW_SCREENSHOTS;
  std::filesystem::create_directories(shots);
  const std::string shot = (shots / "window.png").string();
  Tool("import", {"-window", id, shot});
  Tool("import", {"-window", "root", (shots / "desktop.png").string()});
  // The point (40,680) lies left of the link and below it, yet inside the 1000 by 720 window, so
  // its colour is the window's own.
  EXPECT_EQ(Tool("convert", {shot, "-format", "%[pixel:p{40,680}]", "info:"}), "srgb(233,237,243)");

  // Figures for the record, not assertions.
  const auto pss = [](std::int64_t process) {
    const std::string rollup = ReadText("/proc/" + std::to_string(process) + "/smaps_rollup");
    // The leading line break keeps "SwapPss:" from matching. The number, in kB, starts after the
    // five characters searched for; a process that has ended counts as 0.
    const auto at = rollup.find("\nPss:");
    return at == std::string::npos ? 0L : std::stol(rollup.substr(at + 5));
  };
  long helpers = 0;
  // Each name begins with the empty string, so this takes all descendants. PSS splits shared pages
  // among their users, so the figures can be added up.
  for (pid_t helper : DescendantsNamed(pid, "")) helpers += pss(helper);
  std::cout << "window: first paint " << firstPaint.count() << " ms after Show; PSS " << pss(pid) / 1024
            << " MiB in the window process, " << helpers / 1024 << " MiB in the processes it started\n";
}

TEST_F(WindowTest, ClosingHidesAndShowRaisesTheSameProcess) {
  Open();
  const std::int64_t pid = ShowAndPaint();
  const std::string id = WindowOf(pid);
  ASSERT_FALSE(id.empty());

  Tool("wmctrl", {"-i", "-c", id});  // as the title bar's close button: WM_DELETE_WINDOW
  ASSERT_TRUE(Eventually([&] { return reports_.closed() == 1; }));
  EXPECT_TRUE(MapStateIs(id, "IsUnMapped"));

  ASSERT_TRUE(host_->Show(page_.Address()));
  // Asked of the old id, so a Show that made a new window would fail here.
  EXPECT_TRUE(MapStateIs(id, "IsViewable"));
  EXPECT_TRUE(Eventually([&] { return ActiveWindow() == std::stoul(id, nullptr, 16); })) << "raised and focused";
  EXPECT_EQ(host_->ChildId(), pid);
  EXPECT_EQ(page_.Served("/"), 1) << "showing again must not reload the page";
  EXPECT_TRUE(reports_.exits().empty());
}

TEST_F(WindowTest, AWindowHiddenLongEnoughEndsAndShowStartsAnother) {
  testing::EnvGuard env;
  // Set before Open, whose argument is read from this variable.
  env.Set(window::kHiddenLifetimeVariable, "1000");
  Open(window::HiddenLifetimeFromEnvironment());
  const std::int64_t first = ShowAndPaint();

  host_->Hide();
  ASSERT_TRUE(Eventually([&] { return !reports_.exits().empty(); }));
  EXPECT_EQ(reports_.exits(), std::vector<int>{0}) << "asked to quit, it quits";
  // Checked without waiting: by the time the host reports the exit, it must have reaped the child
  // and given up its id.
  EXPECT_EQ(host_->ChildId(), std::nullopt);
  EXPECT_FALSE(ProcessExists(first));

  const std::int64_t second = ShowAndPaint();
  EXPECT_NE(second, first);
  EXPECT_FALSE(WindowOf(second).empty());
}

TEST_F(WindowTest, AKilledChildIsReapedAndTheNextShowStartsAnother) {
  Open();
  const std::int64_t first = ShowAndPaint();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !reports_.exits().empty(); }));
  // An end by signal is reported as 128 plus its number, here 128 + 9 = 137, which tells it apart
  // from a child that quit by itself with 0.
  EXPECT_EQ(reports_.exits(), std::vector<int>{128 + SIGKILL});
  EXPECT_FALSE(ProcessExists(first)) << "reaped";

  const std::int64_t second = ShowAndPaint();
  EXPECT_NE(second, first);
}

TEST_F(WindowTest, ACrashedPageIsLoadedAgain) {
  Open();
  const std::int64_t pid = ShowAndPaint();
  // The kernel keeps 15 characters of a name, so the 16 of "WebKitWebProcess" lose their last one.
  const auto web = DescendantsNamed(pid, "WebKitWebProces");  // the name as the kernel keeps it
  ASSERT_FALSE(web.empty());
  for (pid_t process : web) ::kill(process, SIGKILL);
  // The first paint came from ShowAndPaint, so the second can only come from a new load. The
  // window's process must survive it.
  EXPECT_TRUE(page_.Painted(2));
  EXPECT_EQ(host_->ChildId(), pid);
}

TEST_F(WindowTest, DestroyingTheHostEndsTheChild) {
  Open();
  const std::int64_t pid = ShowAndPaint();
  host_.reset();
  // No wait here: the host's destructor must not return before the child has ended and its exit
  // has been reported.
  EXPECT_EQ(reports_.exits(), std::vector<int>{0});
  EXPECT_FALSE(ProcessExists(pid));
}

TEST_F(WindowTest, ALinkToAnotherOriginGoesToTheAgentNotTheWindow) {
  Open();
  const std::string id = WindowOf(ShowAndPaint());
  ASSERT_FALSE(id.empty());
  // Window coordinates of the link's centre: 300 + 400 / 2 = 500 and 200 + 240 / 2 = 320.
  Tool("xdotool", {"mousemove", "--window", id, "500", "320", "click", "1"});
  ASSERT_TRUE(Eventually([&] { return !reports_.opened().empty(); }));
  EXPECT_EQ(reports_.opened(), std::vector<std::string>{elsewhere_.Origin() + "/elsewhere"});
  EXPECT_EQ(elsewhere_.Served("/elsewhere"), 0);
  EXPECT_EQ(page_.Served("/"), 1) << "the window stays on its page";
}

TEST_F(WindowTest, AChildWithoutADisplaySaysWhyInTheLog) {
  testing::EnvGuard env;
  env.Unset("DISPLAY");
  Open();
  // Show succeeds although no window can appear, because the child does start; the failure arrives
  // later as exit code 3. ShowAndPaint would wait for a paint that never comes.
  ASSERT_TRUE(host_->Show(page_.Address()));
  ASSERT_TRUE(Eventually([&] { return !reports_.exits().empty(); }));
  EXPECT_EQ(reports_.exits(), std::vector<int>{3});
  // Read once, after the exit, so the child's last words must reach the log before its exit is
  // reported.
  const auto log = reports_.log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("window: no display to show the window on") != std::string::npos;
  })) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace orbika

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Decided before GoogleTest touches the arguments. If RunChild returned, the child would go on
  // to run the tests itself.
  if (orbika::platform::window::IsChildLaunch(args)) orbika::platform::window::RunChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
