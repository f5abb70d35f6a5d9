import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The five notices over the picture: two banners low down for display and dual-screen
// problems, and three bars under the collapsed toolbar handle for pasting local files (the
// copy hint, the transfer-start notice, the manual-paste hint). None takes the pointer, so
// clicks reach the picture beneath; only the manual-paste hint's close button takes clicks.
// The state the bars follow lives on the session view (`view`).
Item {
    id: notices

    required property Item view
    // The collapsed toolbar handle the paste bars hang under.
    required property Item handle

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    anchors.fill: parent
    z: 12

    // The box of one notice: sized to its content plus padding, text centred.
    component NoticeBox: Rectangle {
        required property real padX
        required property real padY
        default property alias content: box.data
        anchors.horizontalCenter: parent.horizontalCenter
        implicitWidth: box.childrenRect.width + padX
        implicitHeight: box.childrenRect.height + padY
        width: Math.min(implicitWidth, notices.width - 24)
        height: implicitHeight
        border.width: 1
        Item {
            id: box
            anchors.centerIn: parent
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    component NoticeText: Text {
        objectName: "noticeText"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        // Kept inside the view however long the text is.
        width: Math.min(implicitWidth, notices.width - 60)
        wrapMode: Text.Wrap
    }

    // A banner's countdown runs only while its banner is up: a new text on a standing banner
    // keeps the first countdown, and a banner cleared elsewhere starts afresh next time.
    component BannerTimer: Timer {
        required property bool shown
        onShownChanged: shown ? restart() : stop()
        Component.onCompleted: if (shown) restart()
    }

    NoticeBox {
        id: displayNoticeBanner
        objectName: "displayNoticeBanner"
        readonly property bool shown: sessionViewModel.displayNotice.length > 0
        visible: shown
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 72
        padX: 28
        padY: 14
        radius: 7
        color: "#cc3a1f2b"
        border.color: "#c45a70"
        NoticeText {
            text: notices.view.shell.keptText(sessionViewModel.displayNotice)
            color: "#ffd9e0"
            font.pixelSize: 13
        }
        BannerTimer {
            objectName: "displayNoticeTimer"
            interval: 6000
            shown: displayNoticeBanner.shown
            onTriggered: sessionViewModel.dismissDisplayNotice()
        }
    }

    NoticeBox {
        id: dualScreenNoticeBanner
        objectName: "dualScreenNoticeBanner"
        // While the second window is in use it shows such notices itself.
        readonly property bool shown: sessionViewModel.dualScreenNotice.length > 0 && !sessionViewModel.dualScreenActive
        visible: shown
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 116
        padX: 28
        padY: 14
        radius: 7
        color: "#cc1b2b3a"
        border.color: "#4d8fd6"
        NoticeText {
            text: notices.view.shell.keptText(sessionViewModel.dualScreenNotice)
            color: "#dcebfb"
            font.pixelSize: 13
        }
        BannerTimer {
            objectName: "dualScreenNoticeTimer"
            interval: 8000
            shown: dualScreenNoticeBanner.shown
            onTriggered: sessionViewModel.dismissDualScreenNotice()
        }
    }

    NoticeBox {
        id: pasteHint
        objectName: "pasteHint"
        visible: notices.view.pasteHintShown
        y: notices.handle.y + notices.handle.height + 6
        z: 0
        padX: 28
        padY: 12
        radius: 8
        color: "#b31f2430"
        border.color: "#667f89a8"
        // Fades in; disappears at once (visibility does not wait for the fade).
        onVisibleChanged: if (visible) fadeIn.restart()
        NumberAnimation {
            id: fadeIn
            target: pasteHint
            property: "opacity"
            from: 0
            to: 1
            duration: 150
        }
        NoticeText {
            text: notices.t("pasteHintCopied").arg(sessionViewModel.pendingPasteItemCount)
            color: "#f0f5fb"
            font.pixelSize: 12
        }
    }

    NoticeBox {
        objectName: "pasteTransferNotice"
        visible: notices.view.pasteTransferNoticeVisible && notices.view.pasteTransferring
        y: notices.handle.y + notices.handle.height + 6
        z: 1
        padX: 28
        padY: 12
        radius: 8
        color: "#e11f2430"
        border.color: "#4fd07a"
        NoticeText {
            text: notices.t("filePasteTransferNotice")
            color: "#f0f5fb"
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }

    NoticeBox {
        objectName: "manualPasteHint"
        visible: sessionViewModel.filePastePhase === 3 && sessionViewModel.filePasteMessage === "filePasteManualHint"
        y: notices.handle.y + notices.handle.height + 6
        z: 2
        padX: 28
        padY: 14
        radius: 8
        color: "#e11b2b3a"
        border.color: "#4fd07a"
        RowLayout {
            spacing: 12
            NoticeText {
                Layout.maximumWidth: notices.width - 140
                text: notices.t("filePasteManualHint")
                color: "#e9f7ee"
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            SessionToolbarButton {
                objectName: "manualPasteHintClose"
                Layout.preferredWidth: 56
                Layout.minimumWidth: 48
                Layout.preferredHeight: 28
                text: notices.t("filePasteManualHintClose")
                labelColor: "#cfe6d8"
                showToolTip: false
                onClicked: sessionViewModel.dismissManualPasteHint()
            }
        }
    }
}
