// The window's child process: GTK 3 and WebKitGTK, loaded with dlopen so that the agent process,
// which is this same program, never maps them (a DT_NEEDED entry would load them at every start).
// The functions come from the real headers' declarations, so every call is type-checked; a call
// that bypasses the table fails to link, as the program links no toolkit library.

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/linux/window_channel.h"
#include "platform/window.h"

namespace orbika::platform::window {
namespace {

// WebKitGTK brings GTK, GDK, gdk-pixbuf and GLib with it; dlsym on its handle finds theirs too.
constexpr const char* kToolkitLibrary = "libwebkit2gtk-4.1.so.0";

constexpr int kDefaultWidth = 1000;
constexpr int kDefaultHeight = 720;
constexpr int kMinWidth = 880;
constexpr int kMinHeight = 640;
constexpr int kIconSize = 64;
// The page's own background, behind the window and the web view alike, so that nothing flashes
// white before the page paints.
constexpr const char* kBackgroundCss = "window { background-color: #e9edf3; }";
constexpr GdkRGBA kBackground{233 / 255.0, 237 / 255.0, 243 / 255.0, 1.0};

#define ORBIKA_TOOLKIT_FUNCTIONS(X)                          \
  X(g_set_prgname)                                           \
  X(g_signal_connect_data)                                   \
  X(g_object_unref)                                          \
  X(g_unix_fd_add)                                           \
  X(gtk_init_check)                                          \
  X(gtk_main)                                                \
  X(gtk_main_quit)                                           \
  X(gtk_window_new)                                          \
  X(gtk_window_set_title)                                    \
  X(gtk_window_set_default_size)                             \
  X(gtk_window_set_geometry_hints)                           \
  X(gtk_window_set_icon)                                     \
  X(gtk_window_present)                                      \
  X(gtk_widget_show_all)                                     \
  X(gtk_widget_hide)                                         \
  X(gtk_container_add)                                       \
  X(gtk_css_provider_new)                                    \
  X(gtk_css_provider_load_from_data)                         \
  X(gtk_style_context_add_provider_for_screen)               \
  X(gdk_screen_get_default)                                  \
  X(gdk_pixbuf_loader_new)                                   \
  X(gdk_pixbuf_loader_write)                                 \
  X(gdk_pixbuf_loader_close)                                 \
  X(gdk_pixbuf_loader_get_pixbuf)                            \
  X(gdk_pixbuf_get_width)                                    \
  X(gdk_pixbuf_get_height)                                   \
  X(gdk_pixbuf_scale_simple)                                 \
  X(webkit_web_context_new_ephemeral)                        \
  X(webkit_web_view_new_with_context)                        \
  X(webkit_web_view_set_background_color)                    \
  X(webkit_web_view_get_settings)                            \
  X(webkit_settings_set_hardware_acceleration_policy)        \
  X(webkit_web_view_load_uri)                                \
  X(webkit_web_view_reload)                                  \
  X(webkit_navigation_policy_decision_get_navigation_action) \
  X(webkit_navigation_action_get_request)                    \
  X(webkit_navigation_action_is_user_gesture)                \
  X(webkit_uri_request_get_uri)                              \
  X(webkit_policy_decision_ignore)

// The toolkit's functions, each typed from its declaration and named as it is.
struct Toolkit {
#define ORBIKA_MEMBER(name) decltype(&::name) name = nullptr;
  ORBIKA_TOOLKIT_FUNCTIONS(ORBIKA_MEMBER)
#undef ORBIKA_MEMBER

  // The name of the first function the library lacks; empty when all were found.
  std::string Load(void* library) {
#define ORBIKA_RESOLVE(name)                                           \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (name == nullptr) return #name;
    ORBIKA_TOOLKIT_FUNCTIONS(ORBIKA_RESOLVE)
#undef ORBIKA_RESOLVE
    return {};
  }
};

template <class T>
gpointer Object(T* instance) {
  return static_cast<gpointer>(instance);
}

void Tell(int fd, std::string_view verb, std::string_view payload = {}) {
  // A failure means the agent has gone; the socket's hang-up ends the process.
  (void)channel::Send(fd, channel::Frame(verb, payload));
}

[[noreturn]] void GiveUp(int fd, std::string_view why) {
  Tell(fd, "error", why);
  ::_exit(kChildCannotShow);
}

// The window and its web view, for the life of the process.
class Window {
 public:
  Window(const Toolkit& kit, int fd) : kit_(kit), fd_(fd) {}

  void Build() {
    kit_.g_set_prgname("orbika-agent");
    GtkCssProvider* css = kit_.gtk_css_provider_new();
    kit_.gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
    kit_.gtk_style_context_add_provider_for_screen(kit_.gdk_screen_get_default(),
                                                   reinterpret_cast<GtkStyleProvider*>(css),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    kit_.g_object_unref(css);

    window_ = reinterpret_cast<GtkWindow*>(kit_.gtk_window_new(GTK_WINDOW_TOPLEVEL));
    kit_.gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    kit_.gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    Connect(window_, "delete-event", G_CALLBACK(&Window::OnDelete));

    // Ephemeral: no cache, cookies or storage on disk; the page keeps its session in memory.
    WebKitWebContext* context = kit_.webkit_web_context_new_ephemeral();
    view_ = reinterpret_cast<WebKitWebView*>(kit_.webkit_web_view_new_with_context(context));
    kit_.g_object_unref(context);
    kit_.webkit_web_view_set_background_color(view_, &kBackground);
    // The page is plain HTML: drawing it in software spares setting up GL compositing, which
    // doubled the first paint here, and the driver trouble of cheap GPUs.
    kit_.webkit_settings_set_hardware_acceleration_policy(kit_.webkit_web_view_get_settings(view_),
                                                          WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    Connect(view_, "decide-policy", G_CALLBACK(&Window::OnDecidePolicy));
    Connect(view_, "web-process-terminated", G_CALLBACK(&Window::OnWebProcessTerminated));
    kit_.gtk_container_add(reinterpret_cast<GtkContainer*>(window_), reinterpret_cast<GtkWidget*>(view_));

    kit_.g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Window::OnSocket, this);
  }

 private:
  template <class T>
  void Connect(T* instance, const char* signal, GCallback handler) {
    kit_.g_signal_connect_data(Object(instance), signal, handler, this, nullptr, static_cast<GConnectFlags>(0));
  }

  static gboolean OnSocket(gint fd, GIOCondition, gpointer self) {
    auto& window = *static_cast<Window*>(self);
    const bool open = channel::ReadAvailable(fd, window.reader_);
    while (auto message = window.reader_.Next()) window.Handle(*message);
    if (open) return G_SOURCE_CONTINUE;
    window.kit_.gtk_main_quit();  // the agent quit or went away
    return G_SOURCE_REMOVE;
  }

  void Handle(const channel::Message& message) {
    if (message.verb == "title") {
      kit_.gtk_window_set_title(window_, message.payload.c_str());
    } else if (message.verb == "icon") {
      SetIcon(message.payload);
    } else if (message.verb == "load") {
      address_ = message.payload;
      kit_.webkit_web_view_load_uri(view_, address_.c_str());
    } else if (message.verb == "show") {
      kit_.gtk_widget_show_all(reinterpret_cast<GtkWidget*>(window_));
      kit_.gtk_window_present(window_);
      Tell(fd_, "shown");
    } else if (message.verb == "hide") {
      kit_.gtk_widget_hide(reinterpret_cast<GtkWidget*>(window_));
      Tell(fd_, "hidden");
    } else if (message.verb == "quit") {
      kit_.gtk_main_quit();
    }
  }

  void SetIcon(const std::string& png) {
    GdkPixbufLoader* loader = kit_.gdk_pixbuf_loader_new();
    const bool read =
        kit_.gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    if (kit_.gdk_pixbuf_loader_close(loader, nullptr) && read) {
      GdkPixbuf* image = kit_.gdk_pixbuf_loader_get_pixbuf(loader);  // owned by the loader
      const int width = kit_.gdk_pixbuf_get_width(image);
      const int height = kit_.gdk_pixbuf_get_height(image);
      if (width > kIconSize || height > kIconSize) {
        // A window icon travels in an X property, which a 1024-pixel image would overflow.
        GdkPixbuf* scaled =
            kit_.gdk_pixbuf_scale_simple(image, kIconSize, kIconSize * height / width, GDK_INTERP_BILINEAR);
        kit_.gtk_window_set_icon(window_, scaled);
        kit_.g_object_unref(scaled);
      } else {
        kit_.gtk_window_set_icon(window_, image);
      }
    }
    kit_.g_object_unref(loader);
  }

  // Closing only hides: the agent decides when the process ends.
  static gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto& window = *static_cast<Window*>(self);
    window.kit_.gtk_widget_hide(widget);
    Tell(window.fd_, "closed");
    return TRUE;
  }

  // The window shows the launch address's origin and nothing else. A link the user follows
  // elsewhere goes to the agent, which opens it in the browser; same-origin new windows are
  // refused outright, as their address could carry the session secret out to the browser.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto& window = *static_cast<Window*>(self);
    const Toolkit& kit = window.kit_;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = kit.webkit_navigation_policy_decision_get_navigation_action(
        reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    const std::string_view url = kit.webkit_uri_request_get_uri(kit.webkit_navigation_action_get_request(action));
    const bool ours = channel::SameOrigin(window.address_, url);
    if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    kit.webkit_policy_decision_ignore(decision);
    if (!ours && kit.webkit_navigation_action_is_user_gesture(action)) Tell(window.fd_, "open", url);
    return TRUE;
  }

  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto& window = *static_cast<Window*>(self);
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) window.kit_.webkit_web_view_reload(view);
  }

  const Toolkit& kit_;
  const int fd_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string address_;
  channel::Reader reader_;
};

}  // namespace

void RunChild() {
  const int fd = channel::kChildFd;
  // Whatever the toolkit starts (its web and network processes) must not hold the agent's socket,
  // or the agent would not see this process end.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) ::_exit(4);
  void* library = ::dlopen(kToolkitLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GiveUp(fd, ::dlerror());
  Toolkit kit;  // RunChild never returns, so this outlives the window
  if (const auto missing = kit.Load(library); !missing.empty()) {
    GiveUp(fd, std::string(kToolkitLibrary) + " lacks " + missing);
  }
  if (!kit.gtk_init_check(nullptr, nullptr)) GiveUp(fd, "no display to show the window on");
  Window window(kit, fd);
  window.Build();
  kit.gtk_main();
  ::_exit(0);
}

}  // namespace orbika::platform::window
