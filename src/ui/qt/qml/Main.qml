import QtQuick
import QtQuick.Controls.Basic

ApplicationWindow {
    id: root
    width: 1180
    height: 760
    visible: true
    title: "KoWinClient"
}
