import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// Shown in the session view while no picture is available: what is still missing (metadata,
// encoded data, the device's screen-share consent) and the retry the controller offers.
ColumnLayout {
    id: panel
    objectName: "frameWaitPanel"

    required property var shell

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    spacing: 10
    visible: sessionViewModel.emulator
             ? (!sessionViewModel.frameInfoReady || sessionViewModel.frameSize <= 0)
             : !sessionViewModel.videoFrameReady

    Text {
        Layout.alignment: Qt.AlignHCenter
        text: panel.t("workspace")
        color: "#dfe6f0"
        font.pixelSize: 22
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        text: !sessionViewModel.frameInfoReady ? panel.t("waitMeta")
              : sessionViewModel.emulator ? panel.t("waitMetaEmu") : panel.t("waitMetaDone")
        color: "#8a94a6"
        font.pixelSize: 14
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        text: sessionViewModel.frameInfoReady
              ? sessionViewModel.frameWidth + " × " + sessionViewModel.frameHeight + " · "
                + sessionViewModel.frameSize + " bytes"
              : panel.t("waitPipeline")
        color: "#5f8fd6"
        font.pixelSize: 13
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 430
        Layout.preferredWidth: Math.min(430, implicitWidth)
        Layout.topMargin: 6
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        lineHeight: 1.4
        text: panel.t("authHint")
        color: "#d9a05b"
        font.pixelSize: 13
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 430
        Layout.preferredWidth: Math.min(430, implicitWidth)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        lineHeight: 1.4
        objectName: "screenShareStatusText"
        visible: text.length > 0
        // The controller looks it up in the language of the moment.
        text: panel.shell.keptText(sessionViewModel.screenShareStatus)
        color: "#d9a05b"
        font.pixelSize: 13
    }
    ActionButton {
        objectName: "screenShareRetryButton"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        visible: sessionViewModel.screenShareRetryVisible
        enabled: !sessionViewModel.screenShareRetryBusy
        text: panel.t(sessionViewModel.screenShareRetryBusy ? "screenShareRetrying" : "screenShareRetryButton")
        onClicked: sessionViewModel.requestScreenShareRetry()
    }
}
