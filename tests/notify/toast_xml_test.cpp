/*
 * Checks the XML text that toast_xml builds from a ToastContent, and the escape function on its
 * own. The tests start from one plain message, change the fields under test, and compare the
 * result as text, with no XML parser and no notification shown. Exact element order, attribute
 * order and spacing are therefore part of what is pinned, so a harmless reordering in the builder
 * fails here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/toasts.h"

namespace olvane::notify {
namespace {

// Counts matches by searching again one character past the last hit, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

ToastContent message() {
  ToastContent c;
  c.attribution = "Chat · Pixel";
  c.title = "Anna";
  c.body = "See you";
  return c;
}

// Labels and arguments are numbered from zero, so buttons(2) gives B0/a0 and B1/a1; zero gives an
// empty list.
std::vector<ToastAction> buttons(int n) {
  std::vector<ToastAction> actions;
  for (int i = 0; i < n; ++i) actions.push_back({"B" + std::to_string(i), "a" + std::to_string(i)});
  return actions;
}

TEST(Escape, ReplacesTheFiveXmlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b", "a&amp;b"},
      {"<b>", "&lt;b&gt;"},
      {"\"q\"", "&quot;q&quot;"},
      {"it's", "it&apos;s"},
      {"&amp;", "&amp;amp;"},
      {"Привет — «ок» 😀", "Привет — «ок» 😀"},
  };
  // The "&amp;" row shows that escaping is not idempotent: text escaped twice would show its
  // entities. An ampersand must also not be replaced after the other characters, or "<b>" would
  // end as "&amp;lt;b&amp;gt;".
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(ToastXml, PlainMessageIsOneLineInTheFixedOrder) {
  EXPECT_EQ(toast_xml(message()),
            "<toast launch=\"open\"><visual><binding template=\"ToastGeneric\">"
            "<text>Anna</text><text>See you</text>"
            "<text placement=\"attribution\">Chat · Pixel</text>"
            "</binding></visual></toast>");

  auto no_body = message();
  no_body.body.clear();
  // The piece has no closing bracket so that it also matches the attribution element, which
  // carries an attribute. Title and attribution make two; an empty body adds no element.
  EXPECT_EQ(count(toast_xml(no_body), "<text"), 2u);
  EXPECT_EQ(toast_xml(no_body).find("<actions>"), std::string::npos);
}

TEST(ToastXml, InsertedTextsAreEscaped) {
  auto c = message();
  c.title = "<b>Tom & \"Jerry\"</b>";
  c.body = "it's <3";
  c.attribution = "A&B";
  c.actions = {{"Yes & no", "a0\"", false}};
  const auto xml = toast_xml(c);
  EXPECT_NE(xml.find("<text>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;</text>"),
            std::string::npos);
  EXPECT_NE(xml.find("<text>it&apos;s &lt;3</text>"), std::string::npos);
  EXPECT_NE(xml.find(">A&amp;B</text>"), std::string::npos);
  EXPECT_NE(xml.find("<action content=\"Yes &amp; no\" arguments=\"a0&quot;\"/>"),
            std::string::npos);
}

TEST(ToastXml, ShowsOnlyTheFirstFiveActions) {
  auto c = message();
  c.actions = buttons(7);
  const auto xml = toast_xml(c);
  // The trailing space keeps the enclosing "<actions>" tag out of the count.
  EXPECT_EQ(count(xml, "<action "), 5u);
  EXPECT_NE(xml.find("arguments=\"a4\""), std::string::npos);
  EXPECT_EQ(xml.find("arguments=\"a5\""), std::string::npos);
  EXPECT_NE(xml.find("</actions></toast>"), std::string::npos);

  // A reply button beyond the fifth brings no input box.
  c.actions[6].reply = true;
  EXPECT_EQ(toast_xml(c).find("<input"), std::string::npos);
}

TEST(ToastXml, ReplyInputAndHintOnTheReplyButtonOnly) {
  auto c = message();
  c.actions = {{"Read", "a0", false}, {"Reply", "r1", true}, {"Also", "r2", false}};
  c.placeholder = "Reply…";
  const auto xml = toast_xml(c);
  EXPECT_EQ(count(xml, "<input "), 1u);
  EXPECT_EQ(count(xml, "hint-inputId"), 1u);
  EXPECT_NE(xml.find("<actions><input id=\"reply\" type=\"text\" placeHolderContent=\"Reply…\"/>"
                     "<action content=\"Read\" arguments=\"a0\"/>"
                     "<action content=\"Reply\" arguments=\"r1\" hint-inputId=\"reply\"/>"
                     "<action content=\"Also\" arguments=\"r2\"/></actions>"),
            std::string::npos)
      << xml;

  // With no placeholder text, the input box still gets a lone ellipsis.
  c.placeholder.clear();
  EXPECT_NE(toast_xml(c).find("placeHolderContent=\"…\""), std::string::npos);
  c.placeholder = "<say>";
  EXPECT_NE(toast_xml(c).find("placeHolderContent=\"&lt;say&gt;\""), std::string::npos);
}

TEST(ToastXml, CallScenarioOnlyWithActions) {
  const struct {
    bool call;
    int actions;
    bool scenario;
  } cases[] = {{true, 2, true}, {true, 0, false}, {false, 2, false}, {false, 0, false}};
  for (const auto& k : cases) {
    auto c = message();
    c.call = k.call;
    c.actions = buttons(k.actions);
    const auto xml = toast_xml(c);
    EXPECT_EQ(xml.starts_with("<toast launch=\"open\" scenario=\"incomingCall\">"), k.scenario)
        << xml;
    // The prefix check alone would miss a scenario attribute placed elsewhere, so the whole text
    // is counted as well.
    EXPECT_EQ(count(xml, "scenario"), k.scenario ? 1u : 0u);
  }
}

TEST(ToastXml, IconIsAFileUriWithForwardSlashes) {
  auto c = message();
  // The space and ampersand in the folder name show that the path is XML-escaped but not
  // percent-encoded: the space stays, and "&" becomes "&amp;".
  c.icon = "C:\\Users\\Jo & Ann\\AppData\\Local\\Temp\\Olvane\\icons\\0123456789abcdef.png";
  const auto xml = toast_xml(c);
  EXPECT_NE(xml.find("<text placement=\"attribution\">Chat · Pixel</text>"
                     "<image placement=\"appLogoOverride\" hint-crop=\"circle\" "
                     "src=\"file:///C:/Users/Jo &amp; Ann/AppData/Local/Temp/Olvane/icons/"
                     "0123456789abcdef.png\"/></binding>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace olvane::notify
