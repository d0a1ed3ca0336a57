/*
 * Converts macOS virtual key codes to and from X keycodes and X keysyms. POSITION_TABLE matches
 * keys by physical place through Linux evdev codes, and X keycodes are those codes plus
 * X_KEYCODE_EVDEV_OFFSET. KEY_TABLE matches keys by their unshifted US-layout symbol.
 * SHIFTED_TABLE adds shifted symbols for the keysym-to-code direction only. Each lookup is a
 * linear scan that returns the first match, or -1 or 0 when no table lists the key.
 */
#include "platform/keycodes.h"

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <utility>

namespace quillora {
namespace {

// macOS virtual key code -> the evdev code of the key in the same place. On ISO keyboards the
// key beside the left Shift is the ISO section key (10); the key left of 1 is the grave key (50),
// as on ANSI keyboards. Help sits where PC keyboards have Insert.
constexpr std::pair<int, unsigned> POSITION_TABLE[] = {
    {0, KEY_A},         {1, KEY_S},           {2, KEY_D},           {3, KEY_F},
    {4, KEY_H},         {5, KEY_G},           {6, KEY_Z},           {7, KEY_X},
    {8, KEY_C},         {9, KEY_V},           {10, KEY_102ND},      {11, KEY_B},
    {12, KEY_Q},        {13, KEY_W},          {14, KEY_E},          {15, KEY_R},
    {16, KEY_Y},        {17, KEY_T},          {18, KEY_1},          {19, KEY_2},
    {20, KEY_3},        {21, KEY_4},          {22, KEY_6},          {23, KEY_5},
    {24, KEY_EQUAL},    {25, KEY_9},          {26, KEY_7},          {27, KEY_MINUS},
    {28, KEY_8},        {29, KEY_0},          {30, KEY_RIGHTBRACE}, {31, KEY_O},
    {32, KEY_U},        {33, KEY_LEFTBRACE},  {34, KEY_I},          {35, KEY_P},
    {36, KEY_ENTER},    {37, KEY_L},          {38, KEY_J},          {39, KEY_APOSTROPHE},
    {40, KEY_K},        {41, KEY_SEMICOLON},  {42, KEY_BACKSLASH},  {43, KEY_COMMA},
    {44, KEY_SLASH},    {45, KEY_N},          {46, KEY_M},          {47, KEY_DOT},
    {48, KEY_TAB},      {49, KEY_SPACE},      {50, KEY_GRAVE},      {51, KEY_BACKSPACE},
    {53, KEY_ESC},      {64, KEY_F17},        {65, KEY_KPDOT},      {67, KEY_KPASTERISK},
    {69, KEY_KPPLUS},   {71, KEY_NUMLOCK},  // the keypad's Clear key
    {72, KEY_VOLUMEUP}, {73, KEY_VOLUMEDOWN}, {74, KEY_MUTE},       {75, KEY_KPSLASH},
    {76, KEY_KPENTER},  {78, KEY_KPMINUS},    {79, KEY_F18},        {80, KEY_F19},
    {81, KEY_KPEQUAL},  {82, KEY_KP0},        {83, KEY_KP1},        {84, KEY_KP2},
    {85, KEY_KP3},      {86, KEY_KP4},        {87, KEY_KP5},        {88, KEY_KP6},
    {89, KEY_KP7},      {90, KEY_F20},        {91, KEY_KP8},        {92, KEY_KP9},
    {93, KEY_YEN},      {94, KEY_RO},         {95, KEY_KPCOMMA},    {96, KEY_F5},
    {97, KEY_F6},       {98, KEY_F7},         {99, KEY_F3},         {100, KEY_F8},
    {101, KEY_F9},      {102, KEY_HANJA},    // Eisu
    {103, KEY_F11},     {104, KEY_HANGEUL},  // Kana
    {105, KEY_F13},     {106, KEY_F16},       {107, KEY_F14},       {109, KEY_F10},
    {111, KEY_F12},     {113, KEY_F15},       {114, KEY_INSERT},  // Help
    {115, KEY_HOME},    {116, KEY_PAGEUP},    {117, KEY_DELETE},    {118, KEY_F4},
    {119, KEY_END},     {120, KEY_F2},        {121, KEY_PAGEDOWN},  {122, KEY_F1},
    {123, KEY_LEFT},    {124, KEY_RIGHT},     {125, KEY_DOWN},      {126, KEY_UP},
};

// macOS virtual key code -> unshifted X keysym (the key's symbol on a US layout).
constexpr std::pair<int, unsigned long> KEY_TABLE[] = {
    {0, XK_a},
    {11, XK_b},
    {8, XK_c},
    {2, XK_d},
    {14, XK_e},
    {3, XK_f},
    {5, XK_g},
    {4, XK_h},
    {34, XK_i},
    {38, XK_j},
    {40, XK_k},
    {37, XK_l},
    {46, XK_m},
    {45, XK_n},
    {31, XK_o},
    {35, XK_p},
    {12, XK_q},
    {15, XK_r},
    {1, XK_s},
    {17, XK_t},
    {32, XK_u},
    {9, XK_v},
    {13, XK_w},
    {7, XK_x},
    {16, XK_y},
    {6, XK_z},
    {29, XK_0},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {23, XK_5},
    {22, XK_6},
    {26, XK_7},
    {28, XK_8},
    {25, XK_9},
    {27, XK_minus},
    {24, XK_equal},
    {33, XK_bracketleft},
    {30, XK_bracketright},
    {42, XK_backslash},
    {41, XK_semicolon},
    {39, XK_apostrophe},
    {50, XK_grave},
    {43, XK_comma},
    {47, XK_period},
    {44, XK_slash},
    {36, XK_Return},
    {48, XK_Tab},
    {49, XK_space},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {117, XK_Delete},
    {114, XK_Insert},
    {115, XK_Home},
    {119, XK_End},
    {116, XK_Prior},
    {121, XK_Next},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    {105, XK_F13},
    {107, XK_F14},
    {113, XK_F15},
    {106, XK_F16},
    {64, XK_F17},
    {79, XK_F18},
    {80, XK_F19},
    {90, XK_F20},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {76, XK_KP_Enter},
};

// Shifted symbols of a US layout -> the key they are on (only for keysym -> key code).
constexpr std::pair<unsigned long, int> SHIFTED_TABLE[] = {
    {XK_exclam, 18},    {XK_at, 19},          {XK_numbersign, 20}, {XK_dollar, 21},
    {XK_percent, 23},   {XK_asciicircum, 22}, {XK_ampersand, 26},  {XK_asterisk, 28},
    {XK_parenleft, 25}, {XK_parenright, 29},  {XK_underscore, 27}, {XK_plus, 24},
    {XK_braceleft, 33}, {XK_braceright, 30},  {XK_bar, 42},        {XK_colon, 41},
    {XK_quotedbl, 39},  {XK_asciitilde, 50},  {XK_less, 43},       {XK_greater, 47},
    {XK_question, 44},
};

}  // namespace

// X keycodes below the offset have no evdev code and answer -1. Keys missing from POSITION_TABLE
// also answer -1.
int x_keycode_to_mac_keycode(unsigned x_keycode) {
    if (x_keycode < X_KEYCODE_EVDEV_OFFSET) return -1;
    const unsigned evdev = x_keycode - X_KEYCODE_EVDEV_OFFSET;
    for (const auto& [mac, code] : POSITION_TABLE)
        if (code == evdev) return mac;
    return -1;
}

// Answers 0 for unlisted codes; 0 lies below the X keycode range of 8 to 255, so no real key uses
// it.
unsigned mac_keycode_to_x_keycode(int mac_keycode) {
    for (const auto& [mac, code] : POSITION_TABLE)
        if (mac == mac_keycode) return code + X_KEYCODE_EVDEV_OFFSET;
    return 0;
}

// Answers 0, which is NoSymbol, for codes KEY_TABLE lacks. Some keys in POSITION_TABLE, such as
// 65, have an X keycode but no keysym here.
unsigned long mac_keycode_to_keysym(int mac_keycode) {
    for (const auto& [code, sym] : KEY_TABLE)
        if (code == mac_keycode) return sym;
    return 0;
}

int keysym_to_mac_keycode(unsigned long keysym) {
    // KEY_TABLE lists only lowercase letters, so XK_A..XK_Z are shifted by the constant case
    // offset: XK_Q becomes XK_q and answers 12.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    // A left-tab (Shift+Tab on many layouts) is still the Tab key.
    if (keysym == XK_ISO_Left_Tab) keysym = XK_Tab;
    // Unshifted symbols are searched first, so a symbol found there is never looked up in
    // SHIFTED_TABLE.
    for (const auto& [code, sym] : KEY_TABLE)
        if (sym == keysym) return code;
    // A shifted symbol maps to the key it sits on, so XK_exclam answers 18, the same as XK_1; the
    // caller is not told that Shift is needed.
    for (const auto& [sym, code] : SHIFTED_TABLE)
        if (sym == keysym) return code;
    return -1;
}

}  // namespace quillora
