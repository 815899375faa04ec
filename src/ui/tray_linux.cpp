// The tray on Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu on the session
// bus. The UI thread's own loop drives the connection (poll_wait / process), so every D-Bus
// handler runs on that thread; no thread of sdbus-c++ is started.
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/icon.h"
#include "log/log.h"
#include "rt/guarded.h"
#include "text/text.h"
#include "ui/tray.h"

namespace olvane::ui {
namespace {

const char* const kItemInterface = "org.kde.StatusNotifierItem";
const char* const kItemPath = "/StatusNotifierItem";
const char* const kMenuInterface = "com.canonical.dbusmenu";
const char* const kMenuPath = "/MenuBar";
const char* const kWatcherName = "org.kde.StatusNotifierWatcher";
const char* const kWatcherPath = "/StatusNotifierWatcher";
const char* const kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
const char* const kFailed = "org.freedesktop.DBus.Error.Failed";
const char* const kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
const char* const kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
// A watcher that (re)appears, e.g. when the panel restarts, gets the item registered again.
const char* const kWatcherOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

// D-Bus waits 25 s for a reply by default; the registration needs no such patience.
constexpr auto kCallTimeout = std::chrono::seconds(3);
// Hosts pick the pixmap nearest to the size they draw.
constexpr std::array<std::uint32_t, 4> kIconSizes = {16, 22, 32, 48};
// Messages handled per process(), so that a flood from the bus can't starve the rest of the UI
// thread; what is left makes the next poll return at once.
constexpr int kBurst = 64;
// dbusmenu reserves id 0 for the root, so items count from 1, and a layout update that names
// parent 0 covers the whole menu.
constexpr std::int32_t kRootId = 0;

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<std::int32_t, Properties>;
using RemovedProperties = sdbus::Struct<std::int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

std::string describe(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return e.getName() + ": " + e.getMessage();
}

// Runs a handler's body. Whatever else it throws becomes a D-Bus error, which sdbus-c++ turns
// into an error reply: no other exception may unwind through sd-bus' C frames.
template <class F>
auto answer(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const sdbus::Error&) {
    // sdbus::Error is itself a std::exception, so it has to be caught first; otherwise its own
    // name, such as InvalidArgs, would be replaced by Failed.
    throw;
  } catch (const std::exception& e) {
    throw sdbus::Error(kFailed, e.what());
  }
}

// The app icon in the item's format: ARGB32 in network byte order (A, R, G, B per pixel).
std::vector<Pixmap> icon_pixmaps() {
  std::vector<Pixmap> pixmaps;
  for (const std::uint32_t size : kIconSizes) {
    const std::vector<std::uint8_t> rgba = core::app_icon_rgba(size);
    std::vector<std::uint8_t> argb(rgba.size());
    // A pixel 10, 20, 30 with alpha 255 is read as 10, 20, 30, 255 and written as 255, 10, 20, 30.
    // The test on i + 3 keeps the four reads inside the buffer, also when it is empty.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
    const auto side = static_cast<std::int32_t>(size);
    pixmaps.emplace_back(side, side, std::move(argb));
  }
  return pixmaps;
}

// dbusmenu reads "_" as the mark of a keyboard mnemonic; "__" is a plain underscore.
std::string menu_label(std::string_view label) {
  std::string out;
  // Made valid UTF-8 first, as D-Bus strings must be. Going byte by byte is enough, because "_" is
  // ASCII and never part of a longer UTF-8 sequence: "my_phone" becomes "my__phone".
  for (const char c : text::lossy_utf8(label)) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// One menu item under the id the bus knows it by. Ids are never reused, so a click on a menu
// the host showed before the last set_menu finds nothing rather than another item.
struct Entry {
  std::int32_t id = 0;
  TrayItem item;
  std::string label;  // as dbusmenu shows it
};

// One complete menu with its tooltip, never modified once published. set_menu builds a new one and
// swaps the pointer, so a handler that holds the old one goes on reading consistent data.
struct Shown {
  std::uint32_t revision = 0;
  std::vector<Entry> entries;
  std::string tooltip;

  // Null for an unknown id, and for the root, which has no entry. The pointer leads into entries,
  // so the caller must keep the Shown alive while using it.
  const Entry* find(std::int32_t id) const {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
  }
};

// Filters by name; an empty list means no filter, as dbusmenu defines it. Names that are not in
// the map are left out without an error: asking a separator for "type" and "label" gives just
// "type".
Properties only(Properties all, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return all;
  Properties some;
  for (const std::string& name : wanted) {
    if (auto it = all.find(name); it != all.end()) some.insert(*it);
  }
  return some;
}

Properties root_properties(const std::vector<std::string>& wanted) {
  return only({{"children-display", sdbus::Variant(std::string("submenu"))}}, wanted);
}

// Sends what differs from dbusmenu's defaults: an item without "type" is a standard one and
// without "enabled" it is enabled. That is why an Action needs nothing but its label.
Properties item_properties(const Entry& entry, const std::vector<std::string>& wanted) {
  Properties all;
  switch (entry.item.kind) {
    case TrayItem::Kind::Separator:
      all["type"] = sdbus::Variant(std::string("separator"));
      break;
    case TrayItem::Kind::Disabled:
      all["label"] = sdbus::Variant(entry.label);
      all["enabled"] = sdbus::Variant(false);
      break;
    case TrayItem::Kind::Check:
      all["label"] = sdbus::Variant(entry.label);
      all["toggle-type"] = sdbus::Variant(std::string("checkmark"));
      // The protocol has a 32-bit integer here, 1 for checked and 0 for unchecked; a plain bool
      // would go out under a different D-Bus type.
      all["toggle-state"] = sdbus::Variant(std::int32_t{entry.item.checked ? 1 : 0});
      break;
    case TrayItem::Kind::Action:
      all["label"] = sdbus::Variant(entry.label);
      break;
  }
  return only(std::move(all), wanted);
}

// The pid keeps the programs on the bus apart, the count the trays of one process.
std::string item_bus_name() {
  static std::atomic<int> count{0};
  // The first tray of process 4242 becomes "org.kde.StatusNotifierItem-4242-1", the next one ends
  // in "-2".
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

}  // namespace

// The state behind Tray and the target of the D-Bus callbacks. Those capture its address, so it
// has to stay at one place on the heap. Members are destroyed from last to first, which makes
// their order below part of the design.
struct Tray::Impl {
  explicit Impl(ui_channel::UiSender s) : sender(std::move(s)) {}

  ui_channel::UiSender sender;
  // Converted once here, so that a host asking for IconPixmap gets the stored result.
  std::vector<Pixmap> pixmaps = icon_pixmaps();
  // Starts with an empty menu of revision 0 rather than null, so handlers can use current()
  // without a check before the first set_menu.
  rt::Guarded<std::shared_ptr<const Shown>> shown{"tray menu", std::make_shared<const Shown>()};
  std::int32_t next_id = kRootId + 1;
  // The name given to the watcher: the one from item_bus_name(), or the connection's unique name
  // when that can't be owned.
  std::string bus_name;
  bool warned_no_watcher = false;
  // Set by process() when the connection fails and never cleared. From then on set_menu, poll_wait
  // and process leave the connection alone.
  bool broken = false;
  // The connection goes last: the objects, the proxy and the match below all refer to it.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> item;
  std::unique_ptr<sdbus::IObject> menu;
  std::unique_ptr<sdbus::IProxy> watcher;
  // Holds the NameOwnerChanged match; letting go of the slot ends the subscription. Declared last,
  // it is released before the proxy and the connection.
  sdbus::Slot watcher_owner;

  std::shared_ptr<const Shown> current() const { return shown.get(); }

  // Hands out 1, 2, 3 and so on across all menus. After INT32_MAX the count goes back to 1, which
  // avoids signed overflow and skips the root's 0.
  std::int32_t take_id() {
    const std::int32_t id = next_id;
    next_id = next_id == INT32_MAX ? kRootId + 1 : next_id + 1;
    return id;
  }

  void export_item();
  void export_menu();
  void register_item();
  void registered(const sdbus::Error* error);
  void watcher_changed(sdbus::Message& message);

  static Layout layout(const Shown& shown, std::int32_t parent, std::int32_t depth,
                       const std::vector<std::string>& wanted);
  std::vector<ItemProperties> group_properties(const std::vector<std::int32_t>& ids,
                                               const std::vector<std::string>& wanted) const;
  sdbus::Variant property(std::int32_t id, const std::string& name) const;
  bool event(std::int32_t id, const std::string& kind);
};

void Tray::Impl::export_item() {
  sdbus::IObject& o = *item;
  const auto text = [&o](const char* name, std::string value) {
    // The getter outlives this call, so it owns a copy of the value; a reference to the parameter
    // would dangle by the time a host reads the property.
    o.registerProperty(name).onInterface(kItemInterface).withGetter([value] { return value; });
  };
  text("Category", "ApplicationStatus");
  text("Id", "olvane");
  text("Title", "Olvane");
  text("Status", "Active");
  text("IconName", "");
  text("OverlayIconName", "");
  text("AttentionIconName", "");
  o.registerProperty("WindowId").onInterface(kItemInterface).withGetter([] {
    return std::int32_t{0};
  });
  o.registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
    return pixmaps;
  });
  for (const char* none : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
    o.registerProperty(none).onInterface(kItemInterface).withGetter([] {
      return std::vector<Pixmap>{};
    });
  }
  // The fields are icon name, icon pixmaps, title and text. The text is read from the current menu
  // at each request, so set_menu has only to announce the change.
  o.registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
    return answer([&] { return ToolTip("", {}, "Olvane", current()->tooltip); });
  });
  // With false, a host sends Activate on a primary click instead of opening the menu at once.
  o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
  o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
    return sdbus::ObjectPath(kMenuPath);
  });

  o.registerMethod("Activate")
      .onInterface(kItemInterface)
      .withInputParamNames("x", "y")
      .implementedAs([this](std::int32_t, std::int32_t) {
        // The click position is ignored; the click just becomes an Activate request for the
        // receiver of the sender.
        answer([&] { sender.send(ui_channel::Activate{}); });
      });
  // The menu comes from the Menu property; the rest means nothing to this program.
  o.registerMethod("SecondaryActivate")
      .onInterface(kItemInterface)
      .withInputParamNames("x", "y")
      .implementedAs([](std::int32_t, std::int32_t) {});
  o.registerMethod("ContextMenu")
      .onInterface(kItemInterface)
      .withInputParamNames("x", "y")
      .implementedAs([](std::int32_t, std::int32_t) {});
  o.registerMethod("Scroll")
      .onInterface(kItemInterface)
      .withInputParamNames("delta", "orientation")
      .implementedAs([](std::int32_t, const std::string&) {});

  // Declared so that hosts can see them by introspection. Only NewToolTip is emitted, by set_menu,
  // since the title and icons stay the same for the tray's life.
  for (const char* signal :
       {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
    o.registerSignal(signal).onInterface(kItemInterface);
  }
  o.registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>("status");
  // Puts the collected properties, methods and signals on the bus in one go, so everything has to
  // be registered above this call.
  o.finishRegistration();
}

void Tray::Impl::export_menu() {
  sdbus::IObject& o = *menu;
  o.registerProperty("Version").onInterface(kMenuInterface).withGetter([] {
    return std::uint32_t{3};
  });
  o.registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] {
    return std::string("ltr");
  });
  o.registerProperty("Status").onInterface(kMenuInterface).withGetter([] {
    return std::string("normal");
  });
  o.registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
    return std::vector<std::string>{};
  });

  o.registerMethod("GetLayout")
      .onInterface(kMenuInterface)
      .withInputParamNames("parentId", "recursionDepth", "propertyNames")
      .withOutputParamNames("revision", "layout")
      .implementedAs(
          [this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& wanted) {
            return answer([&] {
              // A single snapshot supplies both values, so the revision belongs to the layout sent
              // with it.
              const auto snapshot = current();
              return std::tuple(snapshot->revision, layout(*snapshot, parent, depth, wanted));
            });
          });
  o.registerMethod("GetGroupProperties")
      .onInterface(kMenuInterface)
      .withInputParamNames("ids", "propertyNames")
      .withOutputParamNames("properties")
      .implementedAs(
          [this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& wanted) {
            return answer([&] { return group_properties(ids, wanted); });
          });
  o.registerMethod("GetProperty")
      .onInterface(kMenuInterface)
      .withInputParamNames("id", "name")
      .withOutputParamNames("value")
      .implementedAs([this](std::int32_t id, const std::string& name) {
        return answer([&] { return property(id, name); });
      });
  o.registerMethod("Event")
      .onInterface(kMenuInterface)
      .withInputParamNames("id", "eventId", "data", "timestamp")
      .implementedAs(
          [this](std::int32_t id, const std::string& kind, const sdbus::Variant&, std::uint32_t) {
            answer([&] {
              // A single event reports an unknown id as an error reply, whereas EventGroup below
              // returns such ids as a list.
              if (!event(id, kind)) throw sdbus::Error(kInvalidArgs, "no menu item with this id");
            });
          });
  o.registerMethod("EventGroup")
      .onInterface(kMenuInterface)
      .withInputParamNames("events")
      .withOutputParamNames("idErrors")
      .implementedAs([this](const std::vector<MenuEvent>& events) {
        return answer([&] {
          std::vector<std::int32_t> unknown;
          for (const MenuEvent& e : events) {
            // Known ids are still handled when others fail: events for items 5 and 9, with only 5
            // in the menu, send the request of 5 and return 9.
            if (!event(e.get<0>(), e.get<1>())) unknown.push_back(e.get<0>());
          }
          return unknown;
        });
      });
  // Items never change when shown: there is never anything to update first.
  o.registerMethod("AboutToShow")
      .onInterface(kMenuInterface)
      .withInputParamNames("id")
      .withOutputParamNames("needUpdate")
      .implementedAs([](std::int32_t) { return false; });
  o.registerMethod("AboutToShowGroup")
      .onInterface(kMenuInterface)
      .withInputParamNames("ids")
      .withOutputParamNames("updatesNeeded", "idErrors")
      .implementedAs([this](const std::vector<std::int32_t>& ids) {
        return answer([&] {
          const auto snapshot = current();
          std::vector<std::int32_t> unknown;
          for (const std::int32_t id : ids) {
            // The root has no entry but is a valid id, so it must be excepted here or it would be
            // reported as unknown.
            if (id != kRootId && snapshot->find(id) == nullptr) unknown.push_back(id);
          }
          return std::tuple(std::vector<std::int32_t>{}, unknown);
        });
      });

  // The one menu signal that is emitted. The two after it are declared for the interface alone,
  // because set_menu replaces all items under new ids instead of patching them.
  o.registerSignal("LayoutUpdated")
      .onInterface(kMenuInterface)
      .withParameters<std::uint32_t, std::int32_t>("revision", "parent");
  o.registerSignal("ItemsPropertiesUpdated")
      .onInterface(kMenuInterface)
      .withParameters<std::vector<ItemProperties>, std::vector<RemovedProperties>>("updatedProps",
                                                                                   "removedProps");
  o.registerSignal("ItemActivationRequested")
      .onInterface(kMenuInterface)
      .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
  o.finishRegistration();
}

// The menu is flat: the root holds every item, and an item holds nothing.
Layout Tray::Impl::layout(const Shown& shown, std::int32_t parent, std::int32_t depth,
                          const std::vector<std::string>& wanted) {
  if (parent == kRootId) {
    std::vector<sdbus::Variant> children;
    // Depth 0 asks for the root alone. Any other value, including dbusmenu's -1 for no limit,
    // gives the same result, as there is just one level below the root.
    if (depth != 0) {
      for (const Entry& e : shown.entries) {
        children.emplace_back(Layout(e.id, item_properties(e, wanted), {}));
      }
    }
    return Layout(kRootId, root_properties(wanted), std::move(children));
  }
  const Entry* entry = shown.find(parent);
  // Typical for a host that still shows a menu replaced since; the throw reaches it as an error
  // reply through answer().
  if (entry == nullptr) throw sdbus::Error(kInvalidArgs, "no menu item with this id");
  return Layout(entry->id, item_properties(*entry, wanted), {});
}

std::vector<ItemProperties> Tray::Impl::group_properties(
    const std::vector<std::int32_t>& ids, const std::vector<std::string>& wanted) const {
  const auto snapshot = current();
  std::vector<ItemProperties> out;
  // No ids means every item, in menu order and without the root. With ids given, the reply follows
  // their order and leaves out unknown ones.
  if (ids.empty()) {
    for (const Entry& e : snapshot->entries) out.emplace_back(e.id, item_properties(e, wanted));
    return out;
  }
  for (const std::int32_t id : ids) {
    if (id == kRootId) {
      out.emplace_back(kRootId, root_properties(wanted));
    } else if (const Entry* e = snapshot->find(id); e != nullptr) {
      out.emplace_back(id, item_properties(*e, wanted));
    }
  }
  return out;
}

sdbus::Variant Tray::Impl::property(std::int32_t id, const std::string& name) const {
  const auto snapshot = current();
  Properties found;
  if (id == kRootId) {
    // The filter holds this one name, so the map ends up with one property or none. An empty map
    // is told apart from an unknown id by its message below.
    found = root_properties({name});
  } else if (const Entry* e = snapshot->find(id); e != nullptr) {
    found = item_properties(*e, {name});
  } else {
    throw sdbus::Error(kInvalidArgs, "no menu item with this id");
  }
  if (found.empty()) throw sdbus::Error(kInvalidArgs, "the menu item has no such property");
  return found.begin()->second;
}

// False when no item has the id (it may belong to a menu replaced since).
bool Tray::Impl::event(std::int32_t id, const std::string& kind) {
  // Hosts also send events for the root, such as its opening and closing; they are accepted and
  // have no effect.
  if (id == kRootId) return true;
  // Keeps the entry alive until the request is sent, even if the menu were replaced meanwhile.
  const auto snapshot = current();
  const Entry* e = snapshot->find(id);
  if (e == nullptr) return false;
  const bool clickable =
      e->item.kind == TrayItem::Kind::Action || e->item.kind == TrayItem::Kind::Check;
  // Other kinds of event, such as "hovered", and clicks on separators or disabled items are
  // accepted without sending anything. The menu's check mark is not flipped here; it changes with
  // the next set_menu.
  if (kind == "clicked" && clickable && e->item.request) sender.send(*e->item.request);
  return true;
}

void Tray::Impl::register_item() {
  try {
    // Returns without waiting. The reply, or the timeout after kCallTimeout, arrives in
    // registered() while process() runs, so a slow watcher can't hold up the UI thread.
    watcher->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withTimeout(kCallTimeout)
        .withArguments(bus_name)
        .uponReplyInvoke([this](const sdbus::Error* error) { registered(error); });
  } catch (const sdbus::Error& e) {
    log::warn("tray: can't register with the StatusNotifierWatcher", {{"error", describe(e)}});
  }
}

void Tray::Impl::registered(const sdbus::Error* error) {
  // sdbus-c++ passes a null error for a successful reply.
  if (error == nullptr) {
    log::info("tray: registered with the StatusNotifierWatcher", {{"name", bus_name}});
    return;
  }
  const std::string& name = error->getName();
  // Both names mean that nobody answers for the watcher's name, which is normal on a desktop
  // without a tray host.
  if (name == kServiceUnknown || name == kNameHasNoOwner) {
    // Waits quietly after that: NameOwnerChanged tells when a watcher comes.
    if (!warned_no_watcher) log::warn("tray: no StatusNotifierWatcher on the session bus");
    // Never reset, so this warning appears once per tray however often registration is tried.
    warned_no_watcher = true;
    return;
  }
  log::warn("tray: the StatusNotifierWatcher refused the icon", {{"error", describe(*error)}});
}

void Tray::Impl::watcher_changed(sdbus::Message& message) {
  try {
    std::string name;
    std::string old_owner;
    std::string new_owner;
    // NameOwnerChanged carries exactly these three strings, and they have to be read in this
    // order.
    message >> name >> old_owner >> new_owner;
    // An empty new owner means the name was given up. A non-empty one means a watcher started or
    // took over from another, and it knows nothing of this item yet.
    if (new_owner.empty()) {
      log::info("tray: the StatusNotifierWatcher left the session bus");
      return;
    }
    register_item();
  } catch (const sdbus::Error& e) {
    log::debug("tray: unreadable NameOwnerChanged", {{"error", describe(e)}});
  }
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// Impl.
Tray::~Tray() = default;

// Builds the tray step by step; on failure impl goes out of scope and releases what was already
// made. Nothing is answered on the bus until the UI thread starts calling process().
tl::expected<std::unique_ptr<Tray>, std::string> Tray::create(ui_channel::UiSender sender) {
  auto impl = std::make_unique<Impl>(std::move(sender));
  try {
    impl->connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected("no D-Bus session bus: " + describe(e));
  }
  try {
    impl->bus_name = item_bus_name();
    try {
      impl->connection->requestName(impl->bus_name);
    } catch (const sdbus::Error& e) {
      // Watchers also take the connection's own name.
      log::debug("tray: can't own the item's name", {{"error", describe(e)}});
      // registered() logs this name and register_item() sends it, so it must be settled before the
      // registration below.
      impl->bus_name = impl->connection->getUniqueName();
    }
    // The objects and the proxy take the connection by reference: they share this one, run no loop
    // of their own, and must be destroyed before it.
    impl->item = sdbus::createObject(*impl->connection, kItemPath);
    impl->export_item();
    impl->menu = sdbus::createObject(*impl->connection, kMenuPath);
    impl->export_menu();
    impl->watcher = sdbus::createProxy(*impl->connection, kWatcherName, kWatcherPath);
    // Watched before the first attempt, so that a watcher starting in between is not missed.
    Impl* self = impl.get();
    // The callback keeps a plain pointer. Moving impl into the Tray below changes the owner but
    // not the address, so the pointer stays valid.
    impl->watcher_owner = impl->connection->addMatch(
        kWatcherOwnerMatch, [self](sdbus::Message& m) { self->watcher_changed(m); });
    // Comes after both exports, so a host that reads the item and its menu as soon as it learns
    // the name finds them in place.
    impl->register_item();
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected("can't put the icon on the session bus: " + describe(e));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Builds the new menu completely, publishes it, and only then signals the hosts, which fetch it
// through GetLayout. The order matters: a signal sent first could be answered with the old menu.
void Tray::set_menu(TrayMenu menu) {
  auto next = std::make_shared<Shown>();
  next->tooltip = text::lossy_utf8(menu.tooltip);
  for (TrayItem& item : menu.items) {
    // Made before the item is moved into its entry, since it reads the item's label.
    std::string label = menu_label(item.label);
    next->entries.push_back(Entry{impl_->take_id(), std::move(item), std::move(label)});
  }
  bool tooltip_changed = false;
  impl_->shown.with([&](std::shared_ptr<const Shown>& current) {
    // Counted from the menu being replaced, inside the same access that swaps it, so each menu
    // gets the next number: the first one gets 1.
    next->revision = current->revision + 1;
    tooltip_changed = next->tooltip != current->tooltip;
    current = next;
  });
  // The menu is stored even now; only the announcement is dropped.
  if (impl_->broken) return;
  try {
    // Naming the root as parent tells hosts to reload the entire menu, which they must do as every
    // item has a new id.
    impl_->menu->emitSignal("LayoutUpdated")
        .onInterface(kMenuInterface)
        .withArguments(next->revision, kRootId);
    if (tooltip_changed) impl_->item->emitSignal("NewToolTip").onInterface(kItemInterface);
  } catch (const sdbus::Error& e) {
    log::debug("tray: can't announce the new menu", {{"error", describe(e)}});
  }
}

PollWait Tray::poll_wait() const {
  if (impl_->broken) return {};
  try {
    const auto data = impl_->connection->getEventLoopPollData();
    // Asked anew before each wait, because the values move with the connection's state: a
    // registration awaiting its reply, for example, brings a time limit.
    return {data.fd, data.events, data.getPollTimeout()};
  } catch (const sdbus::Error& e) {
    log::debug("tray: no poll data", {{"error", describe(e)}});
    return {};
  }
}

void Tray::process() {
  if (impl_->broken) return;
  try {
    // Ends early when a call reports nothing left to handle. Handlers, including those that send
    // click requests, run inside this loop.
    for (int i = 0; i < kBurst && impl_->connection->processPendingRequest(); ++i) {
    }
  } catch (const sdbus::Error& e) {
    // The bus went away (the session ends); the icon can't come back on this connection.
    impl_->broken = true;
    log::warn("tray: lost the session bus", {{"error", describe(e)}});
  }
}

}  // namespace olvane::ui
