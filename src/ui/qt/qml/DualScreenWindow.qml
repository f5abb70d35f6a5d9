import QtQuick
import QtQuick.Window

// The second top-level window of the dual screen. Hidden until the controller places and
// shows it on the second monitor; nothing in the main window shows it.
Window {
    visible: false
    color: "#000000"
    title: "萨维远程桌面 · PC 主控端"
}
