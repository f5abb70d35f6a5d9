import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The dark navigation column at the window's left edge: brand, the five page entries, the
// connection indicator, the version and the language switch. Holds no state of its own.
Rectangle {
    id: rail

    required property var shell

    color: "#101a2b"
    border.color: "#25364e"
    border.width: 1

    // Glyph (symbol code point) and text key per page; the position is the page number.
    readonly property var entries: [
        { glyph: 0xE80F, key: "navHome" },
        { glyph: 0xE8B7, key: "navFiles" },
        { glyph: 0xE9D9, key: "navStatus" },
        { glyph: 0xE713, key: "navSettings" },
        { glyph: 0xE897, key: "navHelp" }
    ]

    Component.onCompleted: shell.bootTrace.mark("左侧导航栏收尾")

    ColumnLayout {
        id: railColumn
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 58
            spacing: 10

            Image {
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                Layout.alignment: Qt.AlignVCenter
                source: "qrc:/ui_zavo.png"
                sourceSize: Qt.size(128, 128)
                fillMode: Image.PreserveAspectFit
                smooth: true
                mipmap: true
            }
            // May shrink: a long brand name is elided instead of widening the rail.
            ColumnLayout {
                Layout.alignment: Qt.AlignVCenter
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 0
                Text {
                    id: brandName
                    objectName: "brandName"
                    // What the rail leaves beside the icon: margins, icon and spacing.
                    readonly property real room: rail.width - 2 * railColumn.anchors.margins - 38 - 10
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: AppLocale.s("brandShort", AppLocale.language)
                    color: "#f1f6ff"
                    // 16 px where the name fits, else the step at which it does (13 px at least).
                    font.pixelSize: brandAt16.advanceWidth <= room ? 16
                        : Math.max(13, Math.floor(16 * room / Math.max(1, brandAt16.advanceWidth)))
                    font.bold: true
                    TextMetrics {
                        id: brandAt16
                        font.family: brandName.font.family
                        font.bold: true
                        font.pixelSize: 16
                        text: brandName.text
                    }
                }
                Text {
                    text: "PC · REMOTE"
                    color: "#8da3bf"
                    font.pixelSize: 9
                    font.letterSpacing: 1.2
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: "#29384e"
        }

        Repeater {
            model: rail.entries
            delegate: Rectangle {
                id: entry
                required property int index
                required property var modelData
                readonly property bool selected: rail.shell.activePage === index
                readonly property string label: AppLocale.s(modelData.key, AppLocale.language)

                objectName: "nav_" + modelData.key
                Layout.fillWidth: true
                Layout.preferredHeight: 46
                radius: 10
                color: selected ? "#1d3653" : "#101a2b"
                border.width: activeFocus ? 2 : 1
                border.color: activeFocus ? "#a5dbff" : selected ? "#2a77bd" : "transparent"
                activeFocusOnTab: true

                Accessible.role: Accessible.Button
                Accessible.name: label
                Accessible.onPressAction: rail.shell.activePage = index

                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space) {
                        rail.shell.activePage = entry.index
                        event.accepted = true
                    }
                }

                Row {
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 13
                    Text {
                        width: 20
                        anchors.verticalCenter: parent.verticalCenter
                        horizontalAlignment: Text.AlignHCenter
                        text: Theme.glyph(entry.modelData.glyph)
                        font.family: Theme.iconFontFamily
                        font.pixelSize: 18
                        color: entry.selected ? "#65b9ff" : "#a6b7cc"
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.label
                        font.pixelSize: 14
                        font.weight: entry.selected ? Font.DemiBold : Font.Normal
                        color: entry.selected ? "#f4f8ff" : "#b8c5d6"
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        rail.shell.activePage = entry.index
                        entry.forceActiveFocus(Qt.MouseFocusReason)
                    }
                }
            }
        }

        Item {
            Layout.preferredWidth: 1
            Layout.preferredHeight: Math.max(0, railColumn.height - 405)
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: "#29384e"
        }

        RowLayout {
            objectName: "connectionIndicator"
            spacing: 8
            readonly property int state: sessionViewModel.authenticated ? 2 : sessionViewModel.busy ? 1 : 0
            Rectangle {
                objectName: "connectionDot"
                Layout.preferredWidth: 8
                Layout.preferredHeight: 8
                Layout.alignment: Qt.AlignVCenter
                radius: 4
                color: parent.state === 2 ? "#31c48d" : parent.state === 1 ? "#e5b34d" : "#72849b"
            }
            Text {
                objectName: "connectionLabel"
                text: AppLocale.s(parent.state === 2 ? "connectedShort"
                                  : parent.state === 1 ? "connecting" : "offline", AppLocale.language)
                color: "#becbdd"
                font.pixelSize: 12
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            spacing: 6
            Text {
                Layout.alignment: Qt.AlignBaseline
                text: "v" + Qt.application.version
                color: "#72849b"
                font.pixelSize: 11
            }
            Item {
                Layout.fillWidth: true
            }
            Button {
                id: languageToggle
                objectName: "languageToggle"
                Layout.preferredWidth: 52
                Layout.preferredHeight: 24
                text: AppLocale.language === "zh" ? "中文" : "EN"
                focusPolicy: Qt.StrongFocus
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: AppLocale.s("languageCurrent", AppLocale.language)
                ToolTip.visible: hovered
                ToolTip.text: AppLocale.s("languageSwitch", AppLocale.language)
                onClicked: AppLocale.language = AppLocale.language === "zh" ? "en" : "zh"
                contentItem: Text {
                    text: languageToggle.text
                    color: "#d0ddec"
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 6
                    color: languageToggle.hovered ? "#25364e" : "transparent"
                    border.width: languageToggle.activeFocus ? 2 : 0
                    border.color: "#a5dbff"
                }
            }
        }
    }
}
