import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import KoWinClient

// The floating session toolbar: the collapsed handle, the expanded handle, the bar with its
// actions and the drawer row. All state lives on the session view (`view`); this item only
// draws it and calls the view's toolbar functions.
Item {
    id: layer

    required property Item view
    required property var shell
    readonly property bool hovered: toolbarHover.hovered
    readonly property alias bar: toolbar
    readonly property alias handle: toolbarHotZone
    readonly property alias displayButton: displayButton

    anchors.fill: parent
    z: 10

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    // A button of the actions row. It takes its nominal widths, or what its label needs at
    // the normal 11 px where that is more, so every label of the row is drawn at one size;
    // a narrow bar shrinks it towards the minimum, and it never grows past the preferred.
    component BarButton: SessionToolbarButton {
        property real nominalWidth
        property real nominalMinimumWidth
        Layout.fillWidth: true
        Layout.preferredWidth: Math.max(nominalWidth, implicitWidth)
        Layout.minimumWidth: Math.max(nominalMinimumWidth, implicitWidth)
        Layout.maximumWidth: Layout.preferredWidth
        Layout.preferredHeight: 38
    }

    component HandleFocusFrame: Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "transparent"
        border.width: 2
        border.color: "#b9e9ff"
        visible: parent.activeFocus
    }

    Rectangle {
        id: toolbarHotZone
        objectName: "sessionToolbarHandle"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        width: 72
        height: 12
        radius: 6
        color: "#917c8998"
        z: 0
        visible: !layer.view.toolbarVisible || layer.view.pasteTransferring
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: layer.t("toolbarExpand")
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                layer.view.revealToolbar()
                event.accepted = true
            }
        }

        // Outgoing paste progress: a green capsule under a core of the handle's colour leaves
        // a 1.5 px green edge along the transferred part.
        Rectangle {
            id: progressCapsule
            objectName: "handleProgress"
            visible: layer.view.pasteTransferring && width > 0
            width: parent.width * layer.view.pasteProgressRatio
            height: parent.height
            radius: parent.radius
            color: "#4fd07a"
        }
        Rectangle {
            visible: progressCapsule.visible
            y: 1.5
            width: progressCapsule.width
            height: parent.height - 3
            radius: 4.5
            color: "#917c8998"
        }
        HandleFocusFrame {}
        // Takes the hovering pointer too: a pointer resting on the handle is not the device's.
        MouseArea {
            objectName: "sessionToolbarHandleMouse"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: layer.view.revealToolbar()
        }
        Rectangle {
            objectName: "offerBadge"
            visible: sessionViewModel.pendingOfferCount > 0
            width: 22
            height: 18
            radius: 9
            x: parent.width + 9 - width
            y: -5
            color: "#d9485f"
            border.color: "#fff0f2"
            border.width: 1
            Text {
                anchors.centerIn: parent
                text: sessionViewModel.pendingOfferCount > 99 ? "99+" : sessionViewModel.pendingOfferCount
                color: "#ffffff"
                font.pixelSize: 9
                font.bold: true
            }
        }
    }

    Rectangle {
        id: toolbarExpandedHandle
        objectName: "sessionToolbarCollapseHandle"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        width: 64
        height: 10
        radius: 5
        z: 3
        visible: layer.view.toolbarVisible
        color: layer.view.toolbarLocked ? "#7c728195" : "#b47c8998"
        activeFocusOnTab: !layer.view.toolbarLocked
        Accessible.role: Accessible.Button
        Accessible.name: layer.t("toolbarCollapse")
        Keys.onPressed: event => {
            if (layer.view.toolbarLocked)
                return
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                layer.view.collapseToolbar()
                event.accepted = true
            }
        }
        Text {
            anchors.centerIn: parent
            text: "⌃"
            color: "#f0f5fb"
            font.pixelSize: 9
            visible: !layer.view.toolbarLocked
        }
        HandleFocusFrame {}
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            enabled: !layer.view.toolbarLocked
            cursorShape: layer.view.toolbarLocked ? Qt.ArrowCursor : Qt.PointingHandCursor
            onClicked: layer.view.collapseToolbar()
        }
    }

    Rectangle {
        id: toolbar
        objectName: "sessionToolbar"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 12
        width: Math.max(0, Math.min(1080, layer.width - 20))
        height: layer.view.drawerVisible ? 60 + toolbarSecondRow.openHeight : 56
        Behavior on height {
            NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
        }
        z: 1
        radius: 12
        color: "#e617202c"
        border.color: "#718195"
        border.width: 1
        visible: layer.view.toolbarVisible
        clip: true

        onVisibleChanged: {
            if (visible) {
                // The pinned check happens when the timer fires.
                layer.view.restartHideTimer()
            } else {
                layer.view.displayMenuOpen = false
                layer.view.forceActiveFocus()
            }
        }

        HoverHandler {
            id: toolbarHover
        }
        // Keeps left clicks on the bar's background away from the picture underneath.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            hoverEnabled: true
        }

        RowLayout {
            id: toolbarActions
            objectName: "toolbarActions"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            anchors.topMargin: 6
            height: 42
            spacing: 4

            BarButton {
                objectName: "toolbarLock"
                nominalWidth: 60
                nominalMinimumWidth: 48
                text: layer.t(layer.view.toolbarLocked ? "toolbarUnlock" : "toolbarLock")
                glyph: Theme.glyph(0xE718)
                glyphRotation: layer.view.toolbarLocked ? 0 : -35
                labelColor: layer.view.toolbarLocked ? "#f7d88c" : "#e2eaf3"
                selected: layer.view.toolbarLocked
                onClicked: layer.view.toggleLocked()
            }
            Item { Layout.fillWidth: true }
            RowLayout {
                // Shrinks with its buttons when the bar is narrow; never wider than they want.
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                spacing: 4
                BarButton {
                    objectName: "toolbarMute"
                    nominalWidth: 72
                    nominalMinimumWidth: 58
                    text: layer.t(sessionViewModel.muted ? "toolbarSoundMuted" : "toolbarSoundOn")
                    labelColor: sessionViewModel.muted ? "#c6d0dc" : "#a8ecc8"
                    Accessible.name: layer.t(sessionViewModel.muted ? "audioMuted" : "audioOn")
                    showToolTip: false
                    onClicked: sessionViewModel.toggleMute()
                }
                BarButton {
                    objectName: "toolbarClipboard"
                    nominalWidth: 84
                    nominalMinimumWidth: 64
                    text: layer.t(sessionViewModel.clipboardSync ? "toolbarClipboardOn" : "toolbarClipboardOff")
                    labelColor: sessionViewModel.clipboardSync ? "#a8ecc8" : "#c6d0dc"
                    showToolTip: false
                    onClicked: sessionViewModel.clipboardSync = !sessionViewModel.clipboardSync
                }
                BarButton {
                    objectName: "toolbarPrivacyShield"
                    visible: sessionViewModel.privacyShieldSupported
                    nominalWidth: 84
                    nominalMinimumWidth: 64
                    text: layer.t(sessionViewModel.privacyShieldOn ? "toolbarPrivacyOn" : "toolbarPrivacyOff")
                    labelColor: sessionViewModel.privacyShieldOn ? "#f7d88c" : "#c6d0dc"
                    selected: sessionViewModel.privacyShieldOn
                    showToolTip: false
                    onClicked: sessionViewModel.togglePrivacyShield()
                }
                BarButton {
                    id: displayButton
                    objectName: "toolbarDisplay"
                    visible: sessionViewModel.displaySelectionAvailable || sessionViewModel.dualScreenActive
                    enabled: !sessionViewModel.displaySwitching
                    nominalWidth: 80
                    nominalMinimumWidth: 64
                    text: layer.t(sessionViewModel.displaySwitching ? "displaySwitching"
                                  : sessionViewModel.dualScreenActive ? "toolbarScreenLayout" : "toolbarDisplay")
                    labelColor: sessionViewModel.displaySwitching ? "#f7d88c" : "#e2eaf3"
                    selected: layer.view.displayMenuOpen
                    Accessible.name: sessionViewModel.dualScreenActive
                                     ? layer.t("dualPlacementTitle")
                                     : layer.t("displayCurrent").arg(sessionViewModel.currentDisplayName)
                    showToolTip: false
                    onClicked: layer.view.displayMenuOpen = !layer.view.displayMenuOpen
                }
                BarButton {
                    objectName: "toolbarStatus"
                    nominalWidth: 60
                    nominalMinimumWidth: 48
                    text: layer.t("toolbarStatus")
                    Accessible.name: layer.t("navStatus")
                    selected: layer.view.drawerVisible && layer.view.drawerTab === 0
                    showToolTip: false
                    onClicked: layer.view.drawerVisible && layer.view.drawerTab === 0
                               ? layer.view.collapseDrawer() : layer.view.showToolbarTab(0)
                }
                BarButton {
                    objectName: "toolbarFiles"
                    nominalWidth: 60
                    nominalMinimumWidth: 48
                    enabled: sessionViewModel.crossNetworkFileTransferSupported
                    text: layer.t("toolbarFiles")
                    Accessible.name: layer.t("navFiles")
                    selected: layer.view.drawerVisible && layer.view.drawerTab === 1
                    showToolTip: false
                    onClicked: layer.view.drawerVisible && layer.view.drawerTab === 1
                               ? layer.view.collapseDrawer() : layer.view.showToolbarTab(1)
                }
            }
            Item { Layout.fillWidth: true }
            BarButton {
                objectName: "toolbarWindowMinimize"
                nominalWidth: 38
                nominalMinimumWidth: 34
                text: layer.t("toolbarMinimize")
                glyph: Theme.glyph(0xE921)
                onClicked: {
                    // The shell brings full screen back when the window is restored.
                    layer.shell.restoreFullScreenAfterMinimize = layer.shell.visibility === Window.FullScreen
                    layer.shell.showMinimized()
                }
            }
            BarButton {
                readonly property bool isFullScreen: layer.shell.visibility === Window.FullScreen
                objectName: "toolbarWindowMaximize"
                nominalWidth: 38
                nominalMinimumWidth: 34
                text: layer.t(isFullScreen ? "toolbarExitFullscreen" : "toolbarFullscreen")
                glyph: Theme.glyph(isFullScreen ? 0xE923 : 0xE922)
                onClicked: sessionViewModel.togglePrimaryWindowFullscreen()
            }
            BarButton {
                objectName: "toolbarDisconnect"
                nominalWidth: 38
                nominalMinimumWidth: 34
                text: layer.t("toolbarDisconnect")
                glyph: Theme.glyph(0xE8BB)
                onClicked: sessionViewModel.disconnectFromServerAsync()
            }
        }

        SessionDrawer {
            id: toolbarSecondRow
            objectName: "toolbarSecondRow"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: toolbarActions.bottom
            anchors.topMargin: 2
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            view: layer.view
            shell: layer.shell
        }
    }
}
