pragma Singleton
import QtQuick

// Colour tokens shared by the light pages and dialogs, and the icon font table.
// Read-only: documents read the tokens, nothing writes them.
QtObject {
    readonly property color background: "#eef3f8"
    readonly property color backgroundTop: "#dcecff"
    readonly property color backgroundBottom: "#f8fafc"
    readonly property color panel: "#ffffff"
    readonly property color panelRaised: "#f4f7fb"
    readonly property color field: "#f8fafc"
    readonly property color fieldHover: "#eef5ff"
    readonly property color fieldFocus: "#ffffff"
    readonly property color border: "#d2dce8"
    readonly property color borderStrong: "#91a5bd"
    readonly property color text: "#26364a"
    readonly property color textStrong: "#152238"
    readonly property color muted: "#5e7188"
    readonly property color accent: "#3778d1"
    readonly property color accentStrong: "#2867c0"
    // Darkest of the three accents despite the name: the pressed primary button.
    readonly property color accentLight: "#285b9d"
    readonly property color success: "#087f68"

    // The icon glyphs come from the Debian "Material Icons" font. Documents name an icon by
    // the symbol code point they were designed with (a pin, a window control, ...); this one
    // table maps each to the glyph of the installed font, so changing the font means
    // changing only this table.
    readonly property string iconFontFamily: "Material Icons"
    readonly property var iconCodePoints: ({
        0xE718: 0xF10D, // pin                 -> push_pin
        0xE921: 0xE15B, // window minimise     -> remove (a centred bar)
        0xE922: 0xE5D0, // enter full screen   -> fullscreen
        0xE923: 0xE5D1, // leave full screen   -> fullscreen_exit
        0xE8BB: 0xE5CD, // disconnect (close)  -> close
        0xE80F: 0xE88A, // home                -> home
        0xE8B7: 0xE2C7, // files               -> folder
        0xE9D9: 0xF092, // status              -> insights
        0xE713: 0xE8B8, // settings            -> settings
        0xE897: 0xE8FD, // help                -> help_outline
        0xE946: 0xE88F, // information         -> info_outline
        0xE73E: 0xE5CA  // check mark          -> check
    })

    // The glyph text for a symbol code point; an unmapped code point is shown as itself,
    // which renders as a missing-glyph box and makes the gap visible instead of silent.
    function glyph(codePoint) {
        const mapped = iconCodePoints[codePoint]
        return String.fromCodePoint(mapped === undefined ? codePoint : mapped)
    }
}
