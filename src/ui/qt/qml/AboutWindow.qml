import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// The About window: the product's name and version, six sections, the contact address with a
// copy tip, and the manual update check with its one-line result. Created once by the main
// window and shown again for the rest of the run; hiding keeps its state.
InfoWindow {
    id: about
    objectName: "aboutWindow"

    // The result line of the last manual check; the main window writes it too.
    property string updateFeedback: ""

    title: t("aboutTitle")
    maximumContentHeight: 680
    contactTitleKey: "aboutContactTitle"
    sections: [["aboutSection1Title", "aboutSection1Body"], ["aboutSection2Title", "aboutSection2Body"],
               ["aboutSection3Title", "aboutSection3Body"], ["aboutSection4Title", "aboutSection4Body"],
               ["aboutSection5Title", "aboutSection5Body"], ["aboutSection6Title", "aboutSection6Body"]]

    onAddressClicked: {
        copyTip.visible = true
        copyTipTimer.restart()
    }

    // Kept outside the loaded parts so the tip and its timer survive a hide.
    QtObject {
        id: copyTip
        property bool visible: false
    }

    Timer {
        id: copyTipTimer
        objectName: "copyTipTimer"
        interval: 5000
        onTriggered: copyTip.visible = false
    }

    Connections {
        target: updateChecker
        function onCheckFinished(manual, success, hasUpdate) {
            if (!manual)
                return
            if (!success)
                about.updateFeedback = about.t("updateFailed")
            else if (!hasUpdate)
                about.updateFeedback = about.t("updateLatest").arg(updateChecker.currentVersion)
        }
    }

    headingComponent: ColumnLayout {
        spacing: 6
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: about.t("aboutBrand")
            color: Theme.textStrong
            font.pixelSize: 26
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Rectangle {
                Layout.preferredWidth: 8
                Layout.preferredHeight: 8
                Layout.alignment: Qt.AlignVCenter
                radius: 4
                color: Theme.accent
            }
            Label {
                objectName: "aboutVersionLine"
                text: about.withVersion(about.t("aboutVersion"))
                color: Theme.accentStrong
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
    }

    addressExtraComponent: Label {
        objectName: "copyTip"
        visible: copyTip.visible
        text: about.t("aboutCopied")
        color: Theme.success
        font.pixelSize: 12
    }

    bottomComponent: RowLayout {
        spacing: 12
        Label {
            objectName: "aboutUpdateFeedback"
            Layout.fillWidth: true
            text: updateChecker.checking ? about.t("updateChecking") : about.updateFeedback
            textFormat: Text.PlainText
            color: Theme.muted
            wrapMode: Text.Wrap
        }
        ActionButton {
            objectName: "aboutUpdateCheckButton"
            Layout.minimumWidth: 116
            text: about.t(updateChecker.checking ? "updateChecking" : "updateCheck")
            enabled: !updateChecker.checking
            onClicked: {
                about.updateFeedback = ""
                updateChecker.checkManually()
            }
        }
    }
}
