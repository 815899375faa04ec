// The file dialog on Linux: a small mock of the desktop portal on a private session bus, and a
// fake zenity first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes.h"
#include "i18n/i18n.h"
#include "shell/pick_file.h"

namespace olvane::shell {
namespace {

namespace fs = std::filesystem;
using olvane::test::Child;
using test::FakeDesktop;

// The portal's FileChooser. Arguments: the Response code to give (or "never") and the URI
// chosen. It writes what OpenFile got to FAKE_DIR/portal.json, and sends Response before its
// reply to OpenFile, as a fast portal may: only a caller that listened first hears it.
constexpr const char* kMockPortal = R"(
import dbus, dbus.lowlevel, dbus.service, dbus.mainloop.glib, json, os, sys
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
response, uri = sys.argv[1], sys.argv[2]
bus = dbus.SessionBus()

class Portal(dbus.service.Object):
    @dbus.service.method('org.freedesktop.portal.FileChooser', in_signature='ssa{sv}',
                         out_signature='o', sender_keyword='sender')
    def OpenFile(self, parent, title, options, sender):
        token = str(options['handle_token'])
        path = '/org/freedesktop/portal/desktop/request/%s/%s' % (sender[1:].replace('.', '_'), token)
        with open(os.path.join(os.environ['FAKE_DIR'], 'portal.json'), 'w') as f:
            json.dump({'parent': str(parent), 'title': str(title),
                       'modal': bool(options['modal']), 'multiple': bool(options['multiple'])},
                      f, ensure_ascii=False, sort_keys=True)
        if response != 'never':
            msg = dbus.lowlevel.SignalMessage(path, 'org.freedesktop.portal.Request', 'Response')
            results = {'uris': dbus.Array([uri], signature='s')} if uri else {}
            msg.append(dbus.UInt32(int(response)), dbus.Dictionary(results, signature='sv'),
                       signature='ua{sv}')
            bus.send_message(msg)
        return dbus.ObjectPath(path)

name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
Portal(bus, '/org/freedesktop/portal/desktop')
GLib.MainLoop().run()
)";

// zenity: records its arguments, prints zenity.out, exits with zenity.exit.
constexpr const char* kFakeZenity = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_DIR/zenity.args"
[ -f "$FAKE_DIR/zenity.out" ] && while IFS= read -r line; do printf '%s\n' "$line"; done < "$FAKE_DIR/zenity.out"
read -r code < "$FAKE_DIR/zenity.exit"
exit "$code"
)";

using Picked = tl::expected<std::optional<fs::path>, std::string>;

// pick_file on a thread of its own; nothing when it did not end in time (the thread is left to
// end with the test's portal).
std::optional<Picked> pick_within(std::chrono::seconds limit = olvane::test::kProcessPatience) {
  std::packaged_task<Picked()> task([] { return pick_file(); });
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

class PickFileTest : public ::testing::Test {
 protected:
  void start_portal(const std::string& response, const std::string& uri) {
    desk_.start_bus(false);
    portal_ = Child({olvane::test::kSystemPython, "-c", kMockPortal, response, uri},
                    desk_.helpers(), desk_.log());
    ASSERT_TRUE(desk_.wait_for_name(false, "org.freedesktop.portal.Desktop"));
  }

  void zenity(int code, const std::string& out = "") {
    desk_.program("zenity", kFakeZenity);
    desk_.write("zenity.exit", std::to_string(code) + "\n");
    if (!out.empty()) desk_.write("zenity.out", out);
  }

  FakeDesktop desk_;
  Child portal_;
};

TEST_F(PickFileTest, PortalGivesTheChosenFile) {
  zenity(0, "/never/this\n");  // there, but not to be used
  start_portal("0", "file:///home/u/My%20Files/%D1%84%D0%BE%D1%82%D0%BE%201.jpg");
  const auto answer = pick_within();
  ASSERT_TRUE(answer) << "no answer: the portal's Response was missed";
  const Picked& picked = *answer;
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_TRUE(*picked);
  EXPECT_EQ((*picked)->string(), "/home/u/My Files/фото 1.jpg");
  EXPECT_EQ(desk_.read("portal.json"),
            std::string(R"({"modal": false, "multiple": false, "parent": "", "title": ")") +
                i18n::tr("Отправить файл на телефон") + "\"}");
  EXPECT_FALSE(fs::exists(desk_.dir() / "zenity.args"));
}

TEST_F(PickFileTest, PortalCancelIsNothing) {
  start_portal("1", "");
  const auto answer = pick_within();
  ASSERT_TRUE(answer) << "no answer";
  const Picked& picked = *answer;
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, std::nullopt);
}

TEST_F(PickFileTest, PortalGivingARemoteFileIsAnError) {
  start_portal("0", "sftp://nas/share/a.txt");
  const auto answer = pick_within();
  ASSERT_TRUE(answer) << "no answer";
  const Picked& picked = *answer;
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), i18n::tr("выбран не локальный файл"));
}

TEST_F(PickFileTest, APortalThatLeavesWhileTheDialogIsOpenHandsOverToZenity) {
  zenity(0, "/home/u/b.txt\n");
  start_portal("never", "");
  std::packaged_task<Picked()> task([] { return pick_file(); });
  auto picked = task.get_future();
  std::thread(std::move(task)).detach();
  // Once the dialog is up, the portal goes away.
  ASSERT_TRUE(olvane::test::eventually([&] { return fs::exists(desk_.dir() / "portal.json"); },
                                       olvane::test::kProcessPatience));
  portal_.stop();
  ASSERT_EQ(picked.wait_for(olvane::test::kProcessPatience), std::future_status::ready);
  const auto got = picked.get();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->string(), "/home/u/b.txt");
}

// Each case on a desktop of its own.
TEST(PickFile, ZenityWhenThereIsNoPortal) {
  struct Case {
    const char* what;
    bool bus;  // a session bus without a portal, or none at all
    int code;
    std::string out;
    std::optional<std::string> want;  // nothing: cancelled
  } cases[] = {
      {"no bus, chosen", false, 0, "/home/u/a b/файл.txt\n", "/home/u/a b/файл.txt"},
      {"no portal, chosen", true, 0, "/tmp/x\n", "/tmp/x"},
      {"cancelled", true, 1, "", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeDesktop desk;
    if (c.bus) desk.start_bus(false);
    desk.program("zenity", kFakeZenity);
    desk.write("zenity.exit", std::to_string(c.code) + "\n");
    if (!c.out.empty()) desk.write("zenity.out", c.out);
    const auto picked = pick_file();
    ASSERT_TRUE(picked) << c.what << ": " << picked.error();
    EXPECT_EQ(picked->has_value(), c.want.has_value()) << c.what;
    if (*picked && c.want) {
      EXPECT_EQ((*picked)->string(), *c.want) << c.what;
    }
    EXPECT_EQ(desk.read("zenity.args"), std::string("--file-selection\n--title=") +
                                            i18n::tr("Отправить файл на телефон") + "\n")
        << c.what;
  }
}

TEST_F(PickFileTest, WithoutAnyDialogTheUserIsTold) {
  {
    const auto picked = pick_file();  // no bus, no zenity
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(),
              i18n::tr("нет окна выбора файла: нужен xdg-desktop-portal или zenity"));
  }
  {
    zenity(5);  // zenity's own failure (its time-out)
    const auto picked = pick_file();
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(), i18n::trf("окно выбора файла не открылось: {}", "exit status: 5"));
  }
}

}  // namespace
}  // namespace olvane::shell
