import QtQuick
import QtQuick.Window
import KoWinClient

// The second top-level window of the dual screen: the device's second display, full screen
// on a second local monitor. It registers itself and its video element with the controller,
// forwards input and shows a waiting text and notices; placing, showing and hiding it is the
// controller's, so its visibility is never bound here.
Window {
    id: dualWindow
    objectName: "dualScreenWindow"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#000000"
    title: AppLocale.s("dualScreenTitle", AppLocale.language)
    visible: false

    readonly property bool frameReady: sessionViewModel.dualScreenPictureReady
    readonly property rect videoRect: dualSurface.contentRect
    // The controller keeps the notice as key and arguments and looks it up at each reading:
    // read again when the language changes.
    readonly property string notice: {
        AppLocale.language
        return sessionViewModel.dualScreenNotice
    }

    // A position in the input area's own coordinates, in the second remote display's pixels:
    // rounded half up, then held inside the display.
    function mapAxis(position, areaSize, remoteSize) {
        if (areaSize <= 0)
            return 0
        const v = Math.floor(position / areaSize * remoteSize + 0.5)
        return Math.max(0, Math.min(remoteSize - 1, v))
    }

    function buttonNumber(button) {
        if (button === Qt.LeftButton)
            return 0
        if (button === Qt.RightButton)
            return 1
        return 2
    }

    Component.onCompleted: sessionViewModel.attachDualScreenWindow(dualWindow)

    onClosing: close => {
        // Closing never destroys the window: it ends the dual screen, and the controller
        // hides it.
        close.accepted = false
        sessionViewModel.requestDualScreenExit()
    }

    VideoSurface {
        id: dualSurface
        objectName: "dualSurface"
        anchors.fill: parent
        visible: dualWindow.frameReady
        Component.onCompleted: sessionViewModel.attachDualScreenSurface(dualSurface)
    }

    Column {
        objectName: "dualWaiting"
        anchors.centerIn: parent
        spacing: 10
        visible: !dualWindow.frameReady

        Text {
            objectName: "dualWaitingText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: AppLocale.s("dualScreenWaiting", AppLocale.language)
            color: "#dfe6f0"
            font.pixelSize: 18
            horizontalAlignment: Text.AlignHCenter
        }

        Text {
            objectName: "dualWaitingNotice"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: dualWindow.notice !== ""
            width: Math.min(520, dualWindow.width - 80)
            text: dualWindow.notice
            textFormat: Text.PlainText
            color: "#d9a05b"
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    MouseArea {
        id: inputArea
        objectName: "dualInputArea"
        x: dualSurface.x + dualWindow.videoRect.x
        y: dualSurface.y + dualWindow.videoRect.y
        width: dualWindow.videoRect.width
        height: dualWindow.videoRect.height
        readonly property bool usable: dualWindow.frameReady && width > 0 && height > 0
        enabled: usable
        visible: usable
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        cursorShape: Qt.ArrowCursor

        function normX(mx) {
            return dualWindow.mapAxis(mx, width, sessionViewModel.dualScreenWidth)
        }
        function normY(my) {
            return dualWindow.mapAxis(my, height, sessionViewModel.dualScreenHeight)
        }

        onPositionChanged: mouse => sessionViewModel.sendDualMouseMove(normX(mouse.x), normY(mouse.y))
        onPressed: mouse => {
            keyFocus.forceActiveFocus()
            sessionViewModel.sendDualMouseButton(normX(mouse.x), normY(mouse.y), dualWindow.buttonNumber(mouse.button), true)
        }
        onReleased: mouse => sessionViewModel.sendDualMouseButton(normX(mouse.x), normY(mouse.y),
                                                                   dualWindow.buttonNumber(mouse.button), false)
        onWheel: wheel => sessionViewModel.sendDualMouseWheel(normX(wheel.x), normY(wheel.y), wheel.angleDelta.y)
    }

    Item {
        id: keyFocus
        objectName: "dualKeyFocus"
        anchors.fill: parent
        focus: true
        // Keys carry no stream: the device takes them as it takes the main window's.
        Keys.onShortcutOverride: event => event.accepted = true
        Keys.onPressed: event => {
            sessionViewModel.sendKeyEvent(event.key, true, event.text, event.modifiers)
            event.accepted = true
        }
        Keys.onReleased: event => {
            event.accepted = true
            // X11 reports auto-repeat as release/press pairs; a held key is one release.
            if (event.isAutoRepeat)
                return
            sessionViewModel.sendKeyEvent(event.key, false, "", event.modifiers)
        }
    }

    Rectangle {
        id: noticeBanner
        objectName: "dualNoticeBanner"
        visible: dualWindow.notice !== "" && dualWindow.frameReady
        anchors.top: parent.top
        anchors.topMargin: 16
        // Centred on whole pixels, so that its 1-pixel border is drawn crisp by every scene graph.
        x: Math.round((parent.width - width) / 2)
        z: 20
        height: 40
        width: Math.ceil(bannerRow.implicitWidth) + 28
        radius: 10
        color: "#cc1b2430"
        border.color: "#4d8fd6"
        border.width: 1

        Row {
            id: bannerRow
            anchors.centerIn: parent
            spacing: 12
            Text {
                objectName: "dualNoticeText"
                anchors.verticalCenter: parent.verticalCenter
                text: dualWindow.notice
                textFormat: Text.PlainText
                color: "#e8eef7"
                font.pixelSize: 13
            }
        }
    }
}
