// The Wayland backend's pure parts: how to bind the toggle on each desktop, the focused window in
// sway's layout tree, the key events of each chord, the keymap sent with them, and the session
// and Qt platform chosen from the environment.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <regex>

#include "platform/platform.h"
#include "platform/platform_texts.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_platform.h"

using namespace quillora;

namespace {

TEST(WaylandSession, ChosenFromTheSessionsVariables) {
    EXPECT_EQ(display_session("wayland-1", ""), DisplaySession::wayland);
    EXPECT_EQ(display_session("", "wayland"), DisplaySession::wayland);
    EXPECT_EQ(display_session("", "x11"), DisplaySession::x11);
    EXPECT_EQ(display_session("", ""), DisplaySession::x11);
    EXPECT_STREQ(qt_platform_for(DisplaySession::x11), "xcb");
    // Native first, so an app in a session without XWayland starts.
    EXPECT_EQ(std::string(qt_platform_for(DisplaySession::wayland)).rfind("wayland", 0), 0u);
}

TEST(WaylandTrigger, EachDesktopGetsItsOwnLineToCopy) {
    struct Case {
        std::string current_desktop;
        bool sway, hyprland;
        std::string desktop, line, pane;
    };
    const Case cases[] = {
        {"sway", false, false, "sway", "bindsym Ctrl+Shift+s exec quillora --toggle", ""},
        {"", true, false, "sway", "bindsym Ctrl+Shift+s exec quillora --toggle", ""},
        {"Hyprland", false, false, "Hyprland", "bind = CTRL SHIFT, S, exec, quillora --toggle", ""},
        {"", false, true, "Hyprland", "bind = CTRL SHIFT, S, exec, quillora --toggle", ""},
        {"ubuntu:GNOME", false, false, "GNOME", "quillora --toggle", "keyboard"},
        {"KDE", false, false, "KDE", "quillora --toggle", "keyboard"},
        {"river", false, false, "", "quillora --toggle", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current_desktop);
        TriggerSetup setup = trigger_setup_for(c.current_desktop, c.sway, c.hyprland);
        EXPECT_EQ(setup.desktop, c.desktop);
        EXPECT_EQ(setup.line, c.line);
        EXPECT_EQ(setup.settings_pane, c.pane);
        EXPECT_FALSE(setup.instructions.empty());
    }
}

TEST(WaylandTexts, TheSessionsRowsReplaceTheLinuxOnesOnlyInAWaylandSession) {
    const std::string mac = "Accessibility (Input Monitoring)";
    EXPECT_EQ(platform_text(mac), "Keyboard access (X11)");
    use_wayland_texts(true);
    EXPECT_EQ(platform_text(mac), "Typing into other apps");
    EXPECT_EQ(platform_text("Microphone"), "Microphone");  // no row: the text itself
    use_wayland_texts(false);
    EXPECT_EQ(platform_text(mac), "Keyboard access (X11)");
    EXPECT_THROW(wayland_text("no such key"), std::out_of_range);
}

// A trimmed GET_TREE answer: an output, a workspace with a split holding two windows, one of
// them focused; and a floating XWayland window.
const char* TREE = R"({
  "id": 1, "type": "root", "focused": false, "nodes": [
    {"id": 3, "type": "output", "name": "HEADLESS-1", "focused": false, "nodes": [
      {"id": 4, "type": "workspace", "name": "1", "focused": false, "nodes": [
        {"id": 5, "type": "con", "focused": false, "nodes": [
          {"id": 6, "type": "con", "focused": false, "app_id": "org.qt.editor", "pid": 10,
           "name": "Editor", "nodes": []},
          {"id": 7, "type": "con", "focused": FOCUS_FOOT, "app_id": "foot", "pid": 11,
           "name": "cat", "nodes": []}]}],
       "floating_nodes": [
        {"id": 8, "type": "floating_con", "focused": FOCUS_X, "app_id": null, "pid": 12,
         "name": "xterm", "window_properties": {"class": "XTerm", "instance": "xterm"},
         "nodes": []}]}]}]})";

Json tree(bool foot, bool xterm) {
    std::string text = TREE;
    text.replace(text.find("FOCUS_FOOT"), 10, foot ? "true" : "false");
    text.replace(text.find("FOCUS_X"), 7, xterm ? "true" : "false");
    return Json::parse(text);
}

TEST(SwayTree, TheFocusedWindowIsNamedByItsAppIdOrItsXClass) {
    std::optional<TargetApp> foot = wayland::focused_window_in_tree(tree(true, false));
    ASSERT_TRUE(foot);
    EXPECT_EQ(foot->window_class, "foot");
    EXPECT_EQ(foot->pid, 11);
    EXPECT_EQ(foot->window, 7u);

    std::optional<TargetApp> xterm = wayland::focused_window_in_tree(tree(false, true));
    ASSERT_TRUE(xterm);
    EXPECT_EQ(xterm->window_class, "XTerm");
    EXPECT_EQ(xterm->window_instance, "xterm");

    // An empty workspace with the focus: no window to paste into.
    Json empty = Json::parse(
        R"({"id":1,"focused":false,"nodes":[{"id":4,"type":"workspace","focused":true,"nodes":[]}]})");
    EXPECT_FALSE(wayland::focused_window_in_tree(empty));
    EXPECT_FALSE(wayland::focused_window_in_tree(Json::array()));
}

TEST(VirtualKeyboardKeys, EachChordPressesItsModifiersAroundItsKey) {
    struct Case {
        PasteChord chord;
        std::vector<uint32_t> modifiers;
        uint32_t key;
    };
    const Case cases[] = {
        {PasteChord::control_v, {KEY_LEFTCTRL}, KEY_V},
        {PasteChord::control_shift_v, {KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V},
        {PasteChord::shift_insert, {KEY_LEFTSHIFT}, KEY_INSERT},
        {PasteChord::command_v, {KEY_LEFTCTRL}, KEY_V},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(paste_chord_name(c.chord));
        wayland::ChordKeys keys = wayland::chord_keys(c.chord);
        EXPECT_EQ(keys.modifiers, c.modifiers);
        EXPECT_EQ(keys.key, c.key);
    }
    // The keymap sent with them puts V, Insert and the modifiers where these codes say (evdev
    // code + 8 is the XKB key code).
    const std::string keymap = wayland::us_keymap_text();
    for (const char* line : {"<AB04> += 55;", "<INS> += 118;", "<LCTL> += 37;", "<LFSH> += 50;"})
        EXPECT_TRUE(std::regex_search(keymap, std::regex(line))) << line;
}

}  // namespace
