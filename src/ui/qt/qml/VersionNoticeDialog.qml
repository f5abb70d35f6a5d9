import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KoWinClient

// What the version check between this client and the device decided, with both sides'
// versions and requirements. Shown while the controller's notice is visible; every close hands
// the dismissal back to the controller. It keeps no state of its own.
Dialog {
    id: notice
    objectName: "versionNoticeDialog"

    // The main window: only its size is read.
    property QtObject rootWindowRef

    readonly property var vm: sessionViewModel
    readonly property bool rejected: vm.versionNoticeKind === "rejected"
    readonly property bool legacy: vm.versionNoticeKind === "legacy"
    readonly property bool serverPolicyKnown: vm.minimumClientVersion !== "Unknown"
                                              && vm.recommendedClientVersion !== "Unknown"
    readonly property color stateColor: rejected ? "#b42318"
                                        : (legacy || vm.versionNoticeKind === "recommended") ? "#9a5b00"
                                        : Theme.accentStrong
    readonly property var knownReasons: ["none", "versionMismatch", "belowRecommendation",
        "unknownClientVersion", "unknownServerVersion", "clientTooOld", "serverTooOld",
        "invalidClientMetadata", "invalidServerMetadata", "serverInfoTimeout",
        "serverMetadataMismatch", "versionRejected"]
    readonly property string reasonKey: "versionReason_"
        + (knownReasons.indexOf(vm.versionNoticeReason) >= 0 ? vm.versionNoticeReason : "versionRejected")

    readonly property real hostWidth: rootWindowRef ? rootWindowRef.width : 860
    readonly property real hostHeight: rootWindowRef ? rootWindowRef.height : 620

    function t(key) {
        return AppLocale.s(key, AppLocale.language)
    }

    // Follows the controller's flag. Not a binding: a close by the user would break it.
    function follow() {
        if (vm.versionNoticeVisible)
            open()
        else
            close()
    }
    Component.onCompleted: follow()
    Connections {
        target: notice.vm
        function onVersionNoticeChanged() {
            notice.follow()
        }
    }

    modal: true
    dim: true
    closePolicy: Popup.CloseOnEscape
    padding: 22
    spacing: 0
    width: Math.max(0, Math.min(600, hostWidth - 32))
    height: Math.max(0, Math.min(implicitHeight, hostHeight - 24))
    x: Math.max(0, Math.round((hostWidth - width) / 2))
    y: Math.max(0, Math.min(Math.round((hostHeight - height) / 2), hostHeight - height))
    title: t(rejected ? "versionNoticeRejectedTitle" : legacy ? "versionNoticeLegacyTitle"
                                                              : "versionNoticeRecommendedTitle")

    Overlay.modal: Rectangle {
        color: "#66152235"
    }

    background: Rectangle {
        color: Theme.panel
        radius: 18
        border.color: Theme.border
    }

    function focusCloseButton() {
        closeButton.forceActiveFocus(Qt.PopupFocusReason)
    }

    onOpened: focusCloseButton()
    onClosed: vm.dismissVersionNotice()

    header: Item {
        implicitWidth: versionNoticeHeader.implicitWidth + 44
        implicitHeight: versionNoticeHeader.implicitHeight + 22

        ColumnLayout {
            id: versionNoticeHeader
            objectName: "versionNoticeHeader"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 22
            spacing: 13

            RowLayout {
                Layout.fillWidth: true
                spacing: 14

                Rectangle {
                    objectName: "versionNoticeBadge"
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    Layout.alignment: Qt.AlignTop
                    radius: 22
                    color: Qt.rgba(notice.stateColor.r, notice.stateColor.g, notice.stateColor.b, 0.12)
                    border.color: Qt.rgba(notice.stateColor.r, notice.stateColor.g, notice.stateColor.b, 0.24)
                    Label {
                        objectName: "versionNoticeGlyph"
                        anchors.centerIn: parent
                        text: notice.rejected ? "!" : "i"
                        color: notice.stateColor
                        font.pixelSize: 23
                        font.bold: true
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "versionNoticeTitle"
                        Layout.fillWidth: true
                        text: notice.title
                        color: Theme.textStrong
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "versionNoticeState"
                        Layout.fillWidth: true
                        text: notice.t(notice.rejected ? "versionNoticeBlocked"
                                       : notice.legacy ? "versionNoticeLegacyAllowed" : "versionNoticeAllowed")
                        color: notice.stateColor
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                }
            }

            Label {
                objectName: "versionNoticeReason"
                Layout.fillWidth: true
                text: notice.t(notice.reasonKey)
                color: Theme.text
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
    }

    contentItem: Flickable {
        id: versionNoticeScroll
        objectName: "versionNoticeScroll"
        clip: true
        contentWidth: width
        contentHeight: versionNoticeCards.implicitHeight
        implicitHeight: Math.min(versionNoticeCards.implicitHeight, Math.max(128, notice.hostHeight - 250))
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        ScrollBar.vertical: ScrollBar {
            policy: versionNoticeScroll.contentHeight > versionNoticeScroll.height ? ScrollBar.AlwaysOn
                                                                                   : ScrollBar.AlwaysOff
        }

        GridLayout {
            id: versionNoticeCards
            objectName: "versionNoticeCards"
            width: versionNoticeScroll.width
            columns: notice.width < 520 ? 1 : 2
            columnSpacing: 12
            rowSpacing: 12

            readonly property real pairedHeight: Math.max(clientCardContent.implicitHeight,
                                                          serverCardContent.implicitHeight) + 32

            Rectangle {
                objectName: "versionNoticeClientCard"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 1
                Layout.preferredHeight: versionNoticeCards.columns === 2 ? versionNoticeCards.pairedHeight
                                                                         : clientCardContent.implicitHeight + 32
                color: Theme.panelRaised
                radius: 14
                border.color: Theme.border

                ColumnLayout {
                    id: clientCardContent
                    objectName: "clientCardContent"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 9

                    Label {
                        Layout.fillWidth: true
                        text: notice.t("versionNoticeClientCard")
                        color: Theme.textStrong
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        text: notice.t("versionNoticeCurrent")
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                    Label {
                        Layout.fillWidth: true
                        text: notice.vm.clientVersion
                        color: Theme.textStrong
                        font.pixelSize: 19
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    VersionRequirements {
                        objectName: "clientCardRequirements"
                        Layout.fillWidth: true
                        visible: notice.serverPolicyKnown
                        heading: notice.t("versionNoticeServerRequires")
                        minimumLabel: notice.t("versionNoticeMinimum")
                        recommendedLabel: notice.t("versionNoticeRecommended")
                        minimum: notice.vm.minimumClientVersion
                        recommended: notice.vm.recommendedClientVersion
                    }
                }
            }

            Rectangle {
                objectName: "versionNoticeServerCard"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 1
                Layout.preferredHeight: versionNoticeCards.columns === 2 ? versionNoticeCards.pairedHeight
                                                                         : serverCardContent.implicitHeight + 32
                color: Theme.panelRaised
                radius: 14
                border.color: Theme.border

                ColumnLayout {
                    id: serverCardContent
                    objectName: "serverCardContent"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 9

                    Label {
                        Layout.fillWidth: true
                        text: notice.t("versionNoticeServerCard")
                        color: Theme.textStrong
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Label {
                        text: notice.t("versionNoticeCurrent")
                        color: Theme.muted
                        font.pixelSize: 12
                    }
                    Label {
                        objectName: "versionNoticeServerVersion"
                        Layout.fillWidth: true
                        text: notice.vm.serverVersion === "Unknown" ? notice.t("versionNotProvided")
                                                                    : notice.vm.serverVersion
                        textFormat: Text.PlainText
                        color: Theme.textStrong
                        font.pixelSize: 19
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    VersionRequirements {
                        Layout.fillWidth: true
                        heading: notice.t("versionNoticeClientRequires")
                        minimumLabel: notice.t("versionNoticeMinimum")
                        recommendedLabel: notice.t("versionNoticeRecommended")
                        minimum: notice.vm.minimumServerVersion
                        recommended: notice.vm.recommendedServerVersion
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        leftPadding: 22
        rightPadding: 22
        bottomPadding: 22
        topPadding: 0
        background: null

        Button {
            id: closeButton
            objectName: "versionNoticeCloseButton"
            text: notice.t(notice.rejected ? "close" : "versionNoticeGotIt")
            focusPolicy: Qt.StrongFocus
            activeFocusOnTab: true
            implicitWidth: Math.max(116, buttonLabel.implicitWidth + 32)
            implicitHeight: 44
            // No standard role: a click runs only this handler.
            DialogButtonBox.buttonRole: DialogButtonBox.InvalidRole
            Accessible.role: Accessible.Button
            Accessible.name: text
            contentItem: Text {
                id: buttonLabel
                text: closeButton.text
                color: "#ffffff"
                font.pixelSize: 14
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 10
                color: closeButton.down ? Theme.accentLight : closeButton.hovered ? Theme.accent : Theme.accentStrong
                border.color: closeButton.activeFocus ? Theme.textStrong : "transparent"
                border.width: closeButton.activeFocus ? 2 : 0
            }
            onClicked: notice.close()
        }
    }
}
